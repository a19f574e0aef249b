// trel_exceptions.h - the platform's exception base and the system's two exception types.
//
// Every exception the platform and the task throw derives from Trel_exceptions.
// No_entry reports a missing entry or a failed step; Bad_val reports a value or an
// answer that cannot be used. Both are class templates, used instantiated for
// std::string, and carry the entry they concern in `arg`.
#ifndef TREL_EXCEPTIONS_H
#define TREL_EXCEPTIONS_H

#include "trel_api.h"

#include <string>

class TREL_API Trel_exceptions {
public:
    // Builds an exception whose str() is `message`.
    explicit Trel_exceptions(const std::string& message);
    Trel_exceptions(const Trel_exceptions& other);
    virtual ~Trel_exceptions();

    // A sentence naming the exception's type.
    virtual std::string which() const;
    // The message text.
    virtual std::string str() const;
    // which() and str() together, for reports.
    virtual std::string full() const;

protected:
    std::string _message;
};

// The entry (for example a missing key) is kept in `arg`. When `message` is
// empty the message text becomes the entry, so that str() returns the entry.
template <class T>
class TREL_API No_entry : public Trel_exceptions {
public:
    No_entry(T entry, const std::string& message)
        : Trel_exceptions(message.empty() ? std::string(entry) : message), arg(entry) {}
    No_entry(const No_entry& other) : Trel_exceptions(other), arg(other.arg) {}
    virtual ~No_entry() {}
    virtual std::string which() const override { return "An exception of type No_entry has occurred."; }

    T arg;
};

template <class T>
class TREL_API Bad_val : public Trel_exceptions {
public:
    Bad_val(T entry, const std::string& message)
        : Trel_exceptions(message.empty() ? std::string(entry) : message), arg(entry) {}
    Bad_val(const Bad_val& other) : Trel_exceptions(other), arg(other.arg) {}
    virtual ~Bad_val() {}
    virtual std::string which() const override { return "An exception of type Bad_val has occurred."; }

    T arg;
};

#endif
