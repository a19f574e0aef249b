! comment
# comment

MISSION = DEMO
LOG_DIR=logs
WFC.DATASET_DIR = data/<DATASET_NAME>
QUOTED = " kept blanks "
