// The contract every store back end must pass, as one parameterised suite:
// the fixtures here, the cases in backends/test_contract.cpp (once per test
// program). A back end's test file includes this header and instantiates the
// suite with a factory for its storage:
//
//   INSTANTIATE_TEST_SUITE_P(PosixFS, BackendContract, ::testing::Values(my_factory()),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "veskstore/store.h"

namespace vesk::store::contract {

struct BackendFactory {
    std::string name;  // the test name suffix
    // A fresh storage location that does not exist yet. May GTEST_SKIP()
    // (with the reason) when what the back end needs is missing here.
    std::function<std::string()> new_location;
    // A new (closed) back end for a location.
    std::function<std::unique_ptr<BackendBase>(const std::string& location)> make;
    // Removes whatever is left at a location (after the test).
    std::function<void(const std::string& location)> cleanup;
    // Whether open() itself finds out that the storage is missing (object
    // stores learn it only at the first request).
    bool open_checks_existence = true;
    // Why the storage cannot be reached here (a test server that is not
    // installed): the cases skip with this reason. Empty: it can.
    std::function<std::string()> unavailable = {};
    // Cases (by name) that the storage's test server fails by a gap of its
    // own, not of the back end, with the gap: they skip and say so.
    std::map<std::string, std::string> known_gaps = {};
    // Stores `value` at `name` through a back end of its own over `location`
    // and cuts the store off once at least `cut_at` bytes of it have reached
    // the storage, the way a crash would: the process that writes (our own
    // child, or the server's helper process) is killed, so that no clean-up
    // of the back end runs. True when the store was indeed cut off (it
    // failed, or its process died). Absent: there is no way to cut this back
    // end's stores here (the case skips).
    std::function<bool(const std::string& location, const std::string& name, const std::string& value,
                       size_t cut_at)>
        cut_store = {};
};

inline void PrintTo(const BackendFactory& f, std::ostream* os) { *os << f.name; }

inline std::vector<std::string> names_of(const std::vector<ItemInfo>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

inline std::string binary_value(size_t n) {
    std::string v(n, '\0');
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return v;
}

class BackendContract : public ::testing::TestWithParam<BackendFactory> {
protected:
    void SetUp() override {
        vesk::setup_logging();
        if (GetParam().unavailable) {
            std::string why = GetParam().unavailable();
            if (!why.empty()) GTEST_SKIP() << why;
        }
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        test = test.substr(0, test.find('/'));
        if (auto gap = GetParam().known_gaps.find(test); gap != GetParam().known_gaps.end())
            GTEST_SKIP() << "known gap of the test server: " << gap->second;
        location_ = GetParam().new_location();
        // A factory whose server cannot run here skips (GTEST_SKIP with the reason).
        if (IsSkipped()) return;
        be_ = GetParam().make(location_);
        be_->create();
        be_->open();
    }
    void TearDown() override {
        if (be_ && be_->is_open()) be_->close();
        be_.reset();
        if (!location_.empty()) GetParam().cleanup(location_);
    }
    std::vector<ItemInfo> list(const std::string& name) { return collect(*be_->list(name)); }

    std::string location_;
    std::unique_ptr<BackendBase> be_;
};

// The store's shared features over this back end.
class StoreOverBackend : public BackendContract {
protected:
    void SetUp() override {
        BackendContract::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        be_->close();
        store_ = std::make_unique<Store>(std::move(be_), Levels{{"data/", {2}}, {"config/", {0}}});
        store_->open();
    }
    void TearDown() override {
        store_.reset();
        BackendContract::TearDown();
    }
    std::vector<ItemInfo> slist(const std::string& name, bool deleted = false,
                                std::optional<std::string> marker = std::nullopt) {
        return collect(*store_->list(name, deleted, std::move(marker)));
    }
    std::unique_ptr<Store> store_;
};

}  // namespace vesk::store::contract
