// Fault injection below the repository: a store back end that forwards every
// call to another one and makes a chosen call fail, so that the store and
// repository rules for a failing storage can be tested on any back end.
//
//   auto faulty = std::make_unique<vesk::testsupport::FaultyBackend>(
//       std::make_unique<vesk::store::MemoryBackend>());
//   faulty->fail("store", 2, std::make_exception_ptr(vesk::store::BackendError("full")));
//   // the second store from now fails; faulty->calls("store") counts them all
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "veskstore/store.h"

namespace vesk::testsupport {

class FaultyBackend : public store::BackendBase {
public:
    explicit FaultyBackend(std::unique_ptr<store::BackendBase> inner) : inner_(std::move(inner)) {}

    // The nth call of `op` from now (1: the next one) raises `error` instead
    // of reaching the inner back end. `op` is an operation name: "create",
    // "destroy", "open", "close", "mkdir", "rmdir", "info", "load", "store",
    // "delete", "move", "list", "sync" or "remove_stale_temporaries".
    void fail(const std::string& op, size_t nth, std::exception_ptr error);
    // Calls of an operation so far, failed ones included.
    size_t calls(const std::string& op) const;

    bool precreate_dirs() const override { return inner_->precreate_dirs(); }
    store::BackendCapabilities capabilities() const override { return inner_->capabilities(); }
    void set_durable_dirs(std::vector<std::string> dirs) override { inner_->set_durable_dirs(std::move(dirs)); }
    void set_permissions(store::Permissions permissions) override { inner_->set_permissions(std::move(permissions)); }

    void create() override;
    void destroy() override;
    void open() override;
    void close() override;
    bool is_open() const override { return inner_->is_open(); }
    void mkdir(const std::string& name) override;
    void rmdir(const std::string& name) override;
    store::ItemInfo info(const std::string& name) override;
    std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt,
                     uint64_t offset = 0) override;
    void store(const std::string& name, std::string_view value) override;
    void delete_(const std::string& name) override;
    void move(const std::string& curr_name, const std::string& new_name) override;
    std::unique_ptr<store::ItemInfoSeq> list(const std::string& name) override;
    void sync() override;
    uint64_t remove_stale_temporaries(const std::string& name, double max_age,
                                      const std::function<void()>& each_directory = {}) override;
    void before_fork() override { inner_->before_fork(); }
    void after_fork() override { inner_->after_fork(); }

private:
    // Counts the call and raises a failure that is due now.
    void intercept(const std::string& op);

    std::unique_ptr<store::BackendBase> inner_;
    mutable std::mutex mutex_;
    std::map<std::string, size_t> calls_;
    std::multimap<std::string, std::pair<size_t, std::exception_ptr>> planned_;
};

}  // namespace vesk::testsupport
