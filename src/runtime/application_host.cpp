/*
 * Runs an application's modules around one I/O loop and keeps a single console host per process.
 * Create finds or builds that host; the service provider must be set before init, and modules are
 * added before run. run starts the modules in the order they were added, blocks in the loop, then
 * stops and drops them in the same order, leaving null slots that the other loops over the modules
 * skip.
 */
#include "runtime/application_host.h"

#include <boost/system/system_error.hpp>

#include <mutex>
#include <stdexcept>

namespace zelk::platform {
namespace {

std::mutex& console_host_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Weak, so this record does not keep the host alive: once the last holder lets go, lock() gives
// null and Create builds a new one.
std::weak_ptr<ApplicationHost>& console_host() {
    static std::weak_ptr<ApplicationHost> host;
    return host;
}

}  // namespace

std::shared_ptr<ApplicationHost> ApplicationHost::Create(const ApplicationHostParams& params, bool console) {
    if (!console) {
        throw std::runtime_error("ApplicationHost::Create: Not implemented for this platform");
    }
    std::shared_ptr<ApplicationHost> host;
    {
        // Held over both the lookup and the store, so two threads that find no host cannot each
        // build one.
        std::lock_guard lock(console_host_mutex());
        host = console_host().lock();
        if (!host) {
            host = std::make_shared<impl::ConsoleApplicationHost>(params);
            console_host() = host;
        }
    }
    return std::dynamic_pointer_cast<impl::ConsoleApplicationHost>(host);
}

ApplicationHost::ApplicationHost(const ApplicationHostParams& params) : name_(params.name) {}

// Released in the order name, host service, service provider, lifetime service, modules, I/O context: the
// members are declared the other way round.
ApplicationHost::~ApplicationHost() = default;

void ApplicationHost::init() {
    if (!service_provider_) {
        throw std::logic_error("ApplicationHost::init: no service provider");
    }
    host_service_ = service_provider_->create_service("host");
}

std::string ApplicationHost::name() const { return name_; }

void ApplicationHost::run() {
    // Iterates over a copy, because a module's start may call add_module, which could reallocate
    // modules_ under the loop.
    const auto modules = modules_;
    for (const auto& module : modules) {
        if (module) {
            module->start();
        }
    }
    try {
        io_context_.run();
    } catch (const boost::system::system_error& e) {
        // The same error code, with the name of the call now in what().
        throw boost::system::system_error(e.code(), "io_context::run");
    }
    for (auto& module : modules_) {
        if (module) {
            module->stop();
            // Lets go of the module here, so a shutdown after run does not stop it a second time.
            module.reset();
        }
    }
}

bool ApplicationHost::modules_ready() const {
    for (const auto& module : modules_) {
        if (module && !module->ready()) {
            return false;
        }
    }
    return true;
}

bool ApplicationHost::shutdown() {
    for (const auto& module : modules_) {
        if (module) {
            module->stop();
        }
    }
    return lifetime_service_ ? lifetime_service_->shutdown() : false;
}

std::shared_ptr<ILifetimeService> ApplicationHost::lifetime_service() const { return lifetime_service_; }

std::shared_ptr<IServiceProvider> ApplicationHost::service_provider() const { return service_provider_; }

IService* ApplicationHost::host_service() const { return host_service_.get(); }

void ApplicationHost::add_module(std::shared_ptr<IApplicationModule> module) { modules_.push_back(std::move(module)); }

void ApplicationHost::set_lifetime_service(std::shared_ptr<ILifetimeService> service) {
    lifetime_service_ = std::move(service);
}

void ApplicationHost::set_service_provider(std::shared_ptr<IServiceProvider> provider) {
    service_provider_ = std::move(provider);
}

}  // namespace zelk::platform
