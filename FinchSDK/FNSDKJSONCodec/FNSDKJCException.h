// The one exception type of the Finch JSON codec. The codec raises it for
// caller errors only (invalid options, missing arguments, a change to an
// immutable collection, an index out of range, a collection changed while it
// is walked) and for exhausted memory; bad data is never raised but answered
// with nil and an error object. The reason is the platform's text for the
// case.
#pragma once

#include <stdexcept>
#include <string>

namespace finch {

class FNSDKJCException : public std::runtime_error {
public:
    enum class Name {
        InvalidArgument,        // a nil or invalid argument
        Range,                  // an index or range out of bounds
        InternalInconsistency,  // a consistency check, a change to an immutable object
        OutOfMemory,            // an allocation failed
        Mutation,               // a collection changed while it was walked
    };

    FNSDKJCException(Name name, const std::string& reason) : std::runtime_error(reason), name_(name) {}

    Name name() const { return name_; }
    std::string reason() const { return what(); }

private:
    Name name_;
};

}  // namespace finch
