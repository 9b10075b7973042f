#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zelk::platform {

struct ApplicationHostParams {
    std::string name;
};

// A part of the application that the host starts before its loop runs and stops after.
class IApplicationModule {
public:
    virtual ~IApplicationModule() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool ready() const = 0;
};

class IService {
public:
    virtual ~IService() = default;
};

class IServiceProvider {
public:
    virtual ~IServiceProvider() = default;
    virtual std::shared_ptr<IService> create_service(const std::string& name) = 0;
};

class ILifetimeService {
public:
    virtual ~ILifetimeService() = default;
    // Whether the application ended in order.
    virtual bool shutdown() = 0;
};

// Hosts an application built from modules around one asynchronous I/O loop.
class ApplicationHost {
public:
    // The process's one console host: while an earlier one is alive it is answered and `params` are
    // ignored. A non-console host throws std::runtime_error.
    static std::shared_ptr<ApplicationHost> Create(const ApplicationHostParams& params, bool console);

    ApplicationHost(const ApplicationHost&) = delete;
    ApplicationHost& operator=(const ApplicationHost&) = delete;

    // The host service becomes the one that the service provider creates for "host". Throws
    // std::logic_error when no service provider is set.
    virtual void init();
    virtual std::string name() const;
    // Starts the modules, runs the loop until it has no more work or is stopped, then stops each module and
    // drops it (its place stays, empty). A failure of the loop is thrown as boost::system::system_error.
    virtual void run();
    // True when every module is ready (or there is none).
    virtual bool modules_ready() const;
    // Stops every module, then answers the lifetime service's shutdown; false when none is set.
    virtual bool shutdown();
    virtual ~ApplicationHost();
    virtual std::shared_ptr<ILifetimeService> lifetime_service() const;
    virtual std::shared_ptr<IServiceProvider> service_provider() const;
    // Owned by the host; null before init.
    virtual IService* host_service() const;
    // A hook for derived hosts; the host never calls it.
    virtual void on_platform_event() {}

    // How a composing program fills the host; the loop itself is where modules post their work.
    void add_module(std::shared_ptr<IApplicationModule> module);
    void set_lifetime_service(std::shared_ptr<ILifetimeService> service);
    void set_service_provider(std::shared_ptr<IServiceProvider> provider);
    boost::asio::io_context& io_context() { return io_context_; }

protected:
    explicit ApplicationHost(const ApplicationHostParams& params);

private:
    boost::asio::io_context io_context_;
    std::vector<std::shared_ptr<IApplicationModule>> modules_;
    std::shared_ptr<ILifetimeService> lifetime_service_;
    std::shared_ptr<IServiceProvider> service_provider_;
    std::shared_ptr<IService> host_service_;
    std::string name_;
};

namespace impl {

class ConsoleApplicationHost final : public ApplicationHost {
public:
    explicit ConsoleApplicationHost(const ApplicationHostParams& params) : ApplicationHost(params) {}
    ~ConsoleApplicationHost() override = default;
};

}  // namespace impl
}  // namespace zelk::platform
