MISSION = DEMO
no equals sign here
