/*
 * Turns a failure's dynamic type into the name it reports by default: the demangled type name, cut
 * to what follows its last "::".
 */
#include "vesk/helpers/exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vesk {

std::string type_name(const std::type_info& t) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    // When demangling fails, the raw name that typeid gives is returned instead.
    return status == 0 && d ? std::string(d.get()) : std::string(t.name());
}

// "vesk::store::BackendError" -> "BackendError".
std::string bare_type_name(const std::type_info& t) {
    std::string name = type_name(t);
    size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string VeskException::wire_class() const { return bare_type_name(typeid(*this)); }

}  // namespace vesk
