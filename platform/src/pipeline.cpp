// pipeline.cpp - the task base class: every handler does nothing by default.
#include "pipeline.h"

// A handler that a derived task leaves as it is here drops its event with no error or trace; none
// of these bodies touches or frees the Event pointer, so the caller still has it unchanged
// afterwards.
Pipeline_task::Pipeline_task() {}

Pipeline_task::~Pipeline_task() {}

void Pipeline_task::init(Trel_env&) {}

void Pipeline_task::run(Trel_env&) {}

void Pipeline_task::process_cmd_event(const std::string&, Event*, const Trel_env&) {}

void Pipeline_task::process_file_event(const std::string&, Event*, const Trel_env&) {}

void Pipeline_task::process_halt_event(const std::string&, Event*, const Trel_env&) {}

void Pipeline_task::process_osf_event(const std::string&, Event*, const Trel_env&) {}

void Pipeline_task::process_reinit_event(const std::string&, Event*, const Trel_env&) {}

void Pipeline_task::process_time_event(const std::string&, Event*, const Trel_env&) {}
