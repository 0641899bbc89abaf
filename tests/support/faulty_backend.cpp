/*
 * Puts a failure point in front of another storage back end. Each operation here first goes
 * through intercept(), which counts the call and throws if a planned failure is due; otherwise the
 * call goes on to the inner back end. A call that fails by plan therefore leaves the inner storage
 * untouched. Counts and plans share one mutex, which is not held while the inner back end works.
 */
#include "support/faulty_backend.h"

#include <stdexcept>

namespace vesk::testsupport {

void FaultyBackend::fail(const std::string& op, size_t nth, std::exception_ptr error) {
    if (nth == 0) throw std::invalid_argument("nth counts from 1");
    std::lock_guard g(mutex_);
    // Plans for the same operation add up, each with its own countdown: with 1 and 3 planned for
    // "store", the first and the third store from now fail and the second goes through.
    planned_.emplace(op, std::pair(nth, std::move(error)));
}

size_t FaultyBackend::calls(const std::string& op) const {
    std::lock_guard g(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

void FaultyBackend::intercept(const std::string& op) {
    std::exception_ptr due;
    {
        std::lock_guard g(mutex_);
        ++calls_[op];
        auto [lo, hi] = planned_.equal_range(op);
        for (auto it = lo; it != hi;) {
            if (--it->second.first == 0) {
                // If several plans reach zero at the same call, the first one found gives the
                // error, and the others are erased with it.
                if (!due) due = it->second.second;
                it = planned_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Thrown outside the locked block; the local copy keeps the error alive after its plan has
    // been erased.
    if (due) std::rethrow_exception(due);
}

void FaultyBackend::create() {
    intercept("create");
    inner_->create();
}
void FaultyBackend::destroy() {
    intercept("destroy");
    inner_->destroy();
}
void FaultyBackend::open() {
    intercept("open");
    inner_->open();
}
void FaultyBackend::close() {
    intercept("close");
    inner_->close();
}
void FaultyBackend::mkdir(const std::string& name) {
    intercept("mkdir");
    inner_->mkdir(name);
}
void FaultyBackend::rmdir(const std::string& name) {
    intercept("rmdir");
    inner_->rmdir(name);
}
store::ItemInfo FaultyBackend::info(const std::string& name) {
    intercept("info");
    return inner_->info(name);
}
std::string FaultyBackend::load(const std::string& name, std::optional<uint64_t> size, uint64_t offset) {
    intercept("load");
    return inner_->load(name, size, offset);
}
void FaultyBackend::store(const std::string& name, std::string_view value) {
    intercept("store");
    inner_->store(name, value);
}
void FaultyBackend::delete_(const std::string& name) {
    intercept("delete");
    inner_->delete_(name);
}
void FaultyBackend::move(const std::string& curr_name, const std::string& new_name) {
    intercept("move");
    inner_->move(curr_name, new_name);
}
std::unique_ptr<store::ItemInfoSeq> FaultyBackend::list(const std::string& name) {
    intercept("list");
    return inner_->list(name);
}

void FaultyBackend::sync() {
    intercept("sync");
    inner_->sync();
}

uint64_t FaultyBackend::remove_stale_temporaries(const std::string& name, double max_age,
                                                 const std::function<void()>& each_directory) {
    intercept("remove_stale_temporaries");
    return inner_->remove_stale_temporaries(name, max_age, each_directory);
}

}  // namespace vesk::testsupport
