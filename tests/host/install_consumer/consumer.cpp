// consumer.cpp - archives one dataset through the installed library's driver.
// Usage: consumer RESOURCE_FILE PATH_FILE DATASET DATA_ID
// Prints the outcome that Dolvan::process_request returns.
#include <iostream>

#include "dolvan.h"
#include "dolvan_driver.h"
#include "trel_env.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: consumer RESOURCE_FILE PATH_FILE DATASET DATA_ID\n";
        return 64;
    }
    Trel_env env(argv[1], argv[2]);
    env.set_res_item("DATASET_NAME", argv[3]);
    env.set_res_item("DATA_ID", argv[4]);
    Dolvan& task = dolvan_instance(env);
    if (Dolvan::get_instance(env) != &task) {
        std::cerr << "get_instance gave another task\n";
        return 1;
    }
    std::cout << task.process_request(env) << std::endl;
    return 0;
}
