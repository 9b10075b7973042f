/*
 * Tests the host's creation rules, life cycle and failure paths, and CreateIpc. Fake modules and a
 * fake lifetime service append a line to a shared Journal on each call, so a test can compare the
 * whole call order with one expected list. Since Create shares a live console host within the
 * process, each test must release its host before the next one can start with a fresh one.
 */
#include "runtime/application_host.h"
#include "runtime/ipc.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelk::platform {
namespace {

using Journal = std::vector<std::string>;

// Logs each call before doing anything else, so the journal shows the order in which the host made
// the calls. It holds the journal by reference, which is also why the const ready() can append to
// it.
class Module : public IApplicationModule {
public:
    Module(std::string name, Journal& journal, bool ready = true)
        : name_(std::move(name)), journal_(journal), ready_(ready) {}
    void start() override {
        journal_.push_back("start " + name_);
        if (on_start) {
            on_start();
        }
    }
    void stop() override { journal_.push_back("stop " + name_); }
    bool ready() const override {
        journal_.push_back("ready? " + name_);
        return ready_;
    }
    std::function<void()> on_start;

private:
    std::string name_;
    Journal& journal_;
    bool ready_;
};

class Service : public IService {
public:
    explicit Service(std::string n) : name(std::move(n)) {}
    std::string name;
};

class Provider : public IServiceProvider {
public:
    std::shared_ptr<IService> create_service(const std::string& name) override {
        requested.push_back(name);
        // The number counts the requests so far, so two services created for the same name can be
        // told apart: "host#1", then "host#2".
        return std::make_shared<Service>(name + "#" + std::to_string(requested.size()));
    }
    std::vector<std::string> requested;
};

class Lifetime : public ILifetimeService {
public:
    explicit Lifetime(Journal& journal) : journal_(journal) {}
    bool shutdown() override {
        journal_.push_back("lifetime shutdown");
        return true;
    }

private:
    Journal& journal_;
};

class ApplicationHostTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the host made here is fresh as long as the
    // previous test left no holder.
    std::shared_ptr<ApplicationHost> host_ = ApplicationHost::Create({"agent"}, true);
    // Destroyed before host_, which may still own modules and a lifetime service that refer to it.
    // Their destructors do not touch the journal, and must not start to.
    Journal journal_;
};

TEST_F(ApplicationHostTest, CreateSharesTheLiveConsoleHost) {
    ASSERT_TRUE(host_);
    EXPECT_NE(std::dynamic_pointer_cast<impl::ConsoleApplicationHost>(host_), nullptr);
    EXPECT_EQ(host_->name(), "agent");
    const auto again = ApplicationHost::Create({"other"}, true);
    EXPECT_EQ(again, host_);
    EXPECT_EQ(again->name(), "agent");  // the new params are ignored while the host lives

    std::weak_ptr<ApplicationHost> old = host_;
    host_.reset();
    EXPECT_FALSE(old.expired());  // `again` still holds it
    // `again` is the only holder now, yet the record still finds the host, so "third" is ignored
    // as well.
    EXPECT_EQ(ApplicationHost::Create({"third"}, true)->name(), "agent");
}

TEST(ApplicationHostCreate, ANewHostOnceEveryHolderLetGo) {
    // The returned shared_ptr is a temporary that dies at the end of this statement; only the weak
    // reference is left, and it does not keep the host alive.
    std::weak_ptr<ApplicationHost> first = ApplicationHost::Create({"first"}, true);
    EXPECT_TRUE(first.expired());
    const auto second = ApplicationHost::Create({"second"}, true);
    EXPECT_EQ(second->name(), "second");
}

TEST(ApplicationHostCreate, NonConsoleHostIsRefusedAndRecordsNothing) {
    try {
        ApplicationHost::Create({"gui"}, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ApplicationHost::Create: Not implemented for this platform");
    }
    EXPECT_EQ(ApplicationHost::Create({"console"}, true)->name(), "console");
}

TEST(ApplicationHostCreate, ConcurrentCallersGetOneHost) {
    // Sized up front, so each thread writes its own element and the vector never reallocates. The
    // elements also keep the host alive until the comparison.
    std::vector<std::shared_ptr<ApplicationHost>> hosts(8);
    std::vector<std::thread> threads;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        threads.emplace_back([&, i] {
            // Holds each thread until go is set, to make the calls to Create overlap as much as
            // possible.
            start.wait();
            hosts[i] = ApplicationHost::Create({"t" + std::to_string(i)}, true);
        });
    }
    go.set_value();
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& h : hosts) {
        EXPECT_EQ(h, hosts.front());
    }
}

TEST_F(ApplicationHostTest, EmptyHost) {
    EXPECT_TRUE(host_->modules_ready());
    host_->run();  // no modules, no work: returns at once
    EXPECT_EQ(host_->host_service(), nullptr);
    EXPECT_EQ(host_->service_provider(), nullptr);
    EXPECT_EQ(host_->lifetime_service(), nullptr);
    // Neither service is set: init refuses, shutdown answers false instead of calling through null.
    EXPECT_THROW(host_->init(), std::logic_error);
    EXPECT_FALSE(host_->shutdown());
}

TEST_F(ApplicationHostTest, LifeCycle) {
    auto provider = std::make_shared<Provider>();
    auto lifetime = std::make_shared<Lifetime>(journal_);
    host_->set_service_provider(provider);
    host_->set_lifetime_service(lifetime);
    EXPECT_EQ(host_->service_provider(), provider);
    EXPECT_EQ(host_->lifetime_service(), lifetime);

    host_->init();
    ASSERT_NE(host_->host_service(), nullptr);
    EXPECT_EQ(dynamic_cast<Service&>(*host_->host_service()).name, "host#1");
    host_->init();  // a second init replaces the host service
    EXPECT_EQ(dynamic_cast<Service&>(*host_->host_service()).name, "host#2");
    EXPECT_EQ(provider->requested, (std::vector<std::string>{"host", "host"}));

    auto a = std::make_shared<Module>("a", journal_);
    auto b = std::make_shared<Module>("b", journal_);
    host_->add_module(a);
    host_->add_module(b);
    // Work posted by a module runs on the loop between the starts and the stops.
    a->on_start = [&] {
        // Posted while the modules start, before the loop runs, so run() finds work. The inner
        // post is made from a running handler, which keeps the loop from ending before "more
        // work".
        boost::asio::post(host_->io_context(), [&] {
            journal_.push_back("work");
            boost::asio::post(host_->io_context(), [&] { journal_.push_back("more work"); });
        });
    };
    EXPECT_TRUE(host_->modules_ready());
    host_->run();
    EXPECT_EQ(journal_, (Journal{"ready? a", "ready? b", "start a", "start b", "work", "more work", "stop a",
                                 "stop b"}));
    // The host dropped its modules; their places stay empty and are skipped.
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
    journal_.clear();
    EXPECT_TRUE(host_->modules_ready());
    // With both slots empty no module logs a thing, so only the lifetime service's entry appears
    // and its true is the answer.
    EXPECT_TRUE(host_->shutdown());
    EXPECT_EQ(journal_, (Journal{"lifetime shutdown"}));
}

TEST_F(ApplicationHostTest, ReadinessStopsAtTheFirstModuleNotReady) {
    host_->add_module(std::make_shared<Module>("a", journal_));
    host_->add_module(std::make_shared<Module>("slow", journal_, false));
    host_->add_module(std::make_shared<Module>("c", journal_));
    EXPECT_FALSE(host_->modules_ready());
    EXPECT_EQ(journal_, (Journal{"ready? a", "ready? slow"}));
}

TEST_F(ApplicationHostTest, ShutdownStopsModulesThenTheLifetimeService) {
    host_->add_module(std::make_shared<Module>("a", journal_));
    // add_module takes a null pointer as it is; shutdown has to skip it.
    host_->add_module(nullptr);
    host_->add_module(std::make_shared<Module>("b", journal_));
    host_->set_lifetime_service(std::make_shared<Lifetime>(journal_));
    EXPECT_TRUE(host_->shutdown());
    EXPECT_EQ(journal_, (Journal{"stop a", "stop b", "lifetime shutdown"}));
}

TEST_F(ApplicationHostTest, LoopFailureIsASystemErrorNamingRun) {
    // An exception thrown by a handler leaves io_context::run() on the calling thread, so this
    // post plays the part of a failing loop.
    boost::asio::post(host_->io_context(), [] {
        throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
    });
    try {
        host_->run();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::io_error);
        EXPECT_NE(std::string(e.what()).find("run"), std::string::npos) << e.what();
    }
}

class RecordingLogger : public rt::ILogger {
public:
    // vsnprintf cuts the text to 255 characters plus the terminator, so longer messages are
    // recorded shortened.
    void log(int level, const char* function, int, const char* format, ...) override {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        lines.push_back(std::to_string(level) + " " + function + " " + text);
    }
    std::vector<std::string> lines;
};

TEST(CreateIpc, LogsOnceAndAnswersNoChannel) {
    auto logger = std::make_shared<RecordingLogger>();
    EXPECT_EQ(CreateIpc("updates", logger), nullptr);
    EXPECT_EQ(logger->lines, (std::vector<std::string>{"2 CreateIpc Creating IPC instance: updates"}));
    // The logger is optional: a null one must not be called.
    EXPECT_EQ(CreateIpc("quiet", nullptr), nullptr);
}

}  // namespace
}  // namespace zelk::platform
