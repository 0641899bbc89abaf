#include "veskstore/backend.h"

#include <algorithm>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::store {

// ---------------------------------------------------------------- names

void validate_name(std::string_view name) {
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The length counts characters, as the names are text.
    size_t length = ascii ? name.size() : decode_surrogateescape(name).size();
    std::string n(name);
    if (length > MAX_NAME_LENGTH)
        throw InvalidName("name is too long (max: " + std::to_string(MAX_NAME_LENGTH) + "): " + n);
    if (!ascii) throw InvalidName("name must encode to plain ascii, but failed with: " + n);
    if (name.starts_with('/') || name.ends_with('/') || name.find("..") != std::string_view::npos)
        throw InvalidName("name must be relative and not contain '..': " + n);
    // A NUL would silently cut the path short at the system call.
    if (name.find('\0') != std::string_view::npos)
        throw InvalidName("name must not contain NUL characters: " + repr_text(name));
    if (name.find('\\') != std::string_view::npos || name.find(' ') != std::string_view::npos)
        throw InvalidName("name must not contain backslashes or blanks: " + n);
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        throw InvalidName("name must be lowercase, but got: " + n);
}

std::vector<ItemInfo> collect(ItemInfoSeq& seq) {
    std::vector<ItemInfo> out;
    while (auto item = seq.next()) out.push_back(std::move(*item));
    return out;
}

// ---------------------------------------------------------------- back ends

void BackendBase::set_durable_dirs(std::vector<std::string> /*dirs*/) {
    throw BackendError("this storage back end cannot make chosen items durable");
}

void BackendBase::set_permissions(Permissions /*permissions*/) {
    throw BackendError("this storage back end does not enforce permissions");
}

void BackendBase::store_async(const std::string& name, std::string value) { store(name, value); }

void BackendBase::wait_stores(bool /*wait*/) {}

void BackendBase::load_async(const std::string& name, std::optional<uint64_t> size, uint64_t offset, LoadDone done,
                             std::string head) {
    try {
        head += load(name, size, offset);
    } catch (...) {
        done(std::current_exception(), {});
        return;
    }
    done(nullptr, std::move(head));
}

void BackendBase::wait_loads(const std::function<bool()>& /*until*/) {}

uint64_t BackendBase::remove_stale_temporaries(const std::string& name, double /*max_age*/,
                                               const std::function<void()>& /*each_directory*/) {
    validate_name(name);
    return 0;
}

std::string redact_url(std::string_view url) {
    // Every s3:ID:SECRET@... (and b2:) form, with an endpoint or without: a
    // URL that no back end accepts is shown in the refusal too.
    return redact_location(url);
}

}  // namespace vesk::store
