// pipeline.h - the platform's task base class and its opaque event.
//
// A host constructs one task, then drives it: init, run and the event
// handlers. Every handler of the base does nothing; a task overrides the ones
// it needs.
#ifndef TREL_PIPELINE_H
#define TREL_PIPELINE_H

#include "trel_api.h"

#include <string>

class Trel_env;

// An event delivered by the host. Opaque to tasks.
class Event;

class TREL_API Pipeline_task {
public:
    Pipeline_task();
    virtual ~Pipeline_task();

    virtual void init(Trel_env& trel);
    virtual void run(Trel_env& trel);
    virtual void process_cmd_event(const std::string& title, Event* evt, const Trel_env& trel);
    virtual void process_file_event(const std::string& title, Event* evt, const Trel_env& trel);
    virtual void process_halt_event(const std::string& title, Event* evt, const Trel_env& trel);
    virtual void process_osf_event(const std::string& title, Event* evt, const Trel_env& trel);
    virtual void process_reinit_event(const std::string& title, Event* evt, const Trel_env& trel);
    virtual void process_time_event(const std::string& title, Event* evt, const Trel_env& trel);
};

#endif
