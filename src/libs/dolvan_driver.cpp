// dolvan_driver.cpp - the per-dataset driver of the archive request task.
