// The root of every exception class of the program: what a failure says
// about itself (its class name on the wire, its exit code, whether it means
// damaged data). It lives below the formatter and the error module, so that
// both derive their failures from it.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace vesk {

// What every failure the program raises says about itself. It sits beside
// the one standard class each failure derives from (std::exception itself
// through PlainException, or std::invalid_argument for ValueError ...), so
// that `catch (const std::exception&)` still sees every failure once and
// handlers of a standard class keep seeing theirs.
class VeskException {
public:
    VeskException() = default;
    VeskException(const VeskException&) = default;
    VeskException& operator=(const VeskException&) = default;
    virtual ~VeskException() = default;

    // The bare class name a repository server reports for this failure;
    // clients and peers of the older format rebuild errors by it. By
    // default the class's own name without its namespaces.
    virtual std::string wire_class() const;
    // The exit code of a command that ends with this failure.
    virtual int exit_code() const { return 2; }
    // Whether the failure means that data read is damaged (fails its check,
    // does not decode), rather than that it could not be read or that the
    // program went wrong: the failures a check reports as damage and a
    // repository recovers from by rebuilding what it derived from the data.
    virtual bool means_damage() const { return false; }
};

// The base of the failures whose only standard class is std::exception.
class PlainException : public std::exception, public VeskException {};


// A type's readable name with its namespaces ("vesk::OSError").
std::string type_name(const std::type_info& t);
// The bare name of a type: "vesk::store::BackendError" -> "BackendError".
std::string bare_type_name(const std::type_info& t);

}  // namespace vesk
