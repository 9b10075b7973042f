#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace zelk {

// Base of every message that travels between tasks.
class ITaskMessage {
public:
    virtual std::string name() const = 0;
    virtual ~ITaskMessage() = default;
    virtual int type() const = 0;
};

// One interface per kind of receiver; a receiver casts an AnyMessage to its own interface. Each receiver declares
// its interface beside its messages; the general one is for the scheduler's own messages to every task.
class IGeneralMessage : public ITaskMessage {};

namespace detail {
template <typename Enum, Enum Value>
const std::string& message_value_text() {
    static const std::string text = std::to_string(static_cast<int>(Value));
    return text;
}
}  // namespace detail

// The one concrete message class: one payload of type Data (nothing when Data is void).
template <typename Enum, Enum Value, typename Data, typename Interface>
class TaskMessage final : public Interface {
public:
    static_assert(std::is_base_of_v<ITaskMessage, Interface>);
    using enum_type = Enum;
    using data_type = Data;
    using interface_type = Interface;
    static constexpr Enum kValue = Value;

    explicit TaskMessage(Data data) : data_(std::move(data)) {}

    std::string name() const override { return detail::message_value_text<Enum, Value>(); }
    int type() const override { return static_cast<int>(Value); }

    Data& data() { return data_; }
    const Data& data() const { return data_; }

private:
    Data data_;
};

template <typename Enum, Enum Value, typename Interface>
class TaskMessage<Enum, Value, void, Interface> final : public Interface {
public:
    static_assert(std::is_base_of_v<ITaskMessage, Interface>);
    using enum_type = Enum;
    using data_type = void;
    using interface_type = Interface;
    static constexpr Enum kValue = Value;

    TaskMessage() = default;

    std::string name() const override { return detail::message_value_text<Enum, Value>(); }
    int type() const override { return static_cast<int>(Value); }
};

// Move-only holder of one message that remembers the interface it was made for.
class AnyMessage {
public:
    // M is a TaskMessage; the holder records M's interface.
    template <typename M>
        requires std::is_base_of_v<typename M::interface_type, M>
    explicit AnyMessage(std::unique_ptr<M> message)
        : message_(std::move(message)), interface_(typeid(typename M::interface_type)) {}

    AnyMessage(AnyMessage&&) noexcept = default;
    AnyMessage& operator=(AnyMessage&&) noexcept = default;
    AnyMessage(const AnyMessage&) = delete;
    AnyMessage& operator=(const AnyMessage&) = delete;
    ~AnyMessage() = default;

    // The held message as interface I; throws when it was made for another interface.
    template <typename I>
    I* cast() const {
        if (!message_ || interface_ != std::type_index(typeid(I))) {
            throw std::runtime_error("Bad cast from AnyMessage to a specific message type");
        }
        return static_cast<I*>(message_.get());
    }

    bool has_message() const { return message_ != nullptr; }
    // Name and type of the held message ("" and -1 for a moved-from holder).
    std::string name() const { return message_ ? message_->name() : std::string(); }
    int type() const { return message_ ? message_->type() : -1; }

private:
    std::unique_ptr<ITaskMessage> message_;
    std::type_index interface_;
};

// Makes a new message of type M and wraps it.
template <typename M, typename... Args>
AnyMessage make_message(Args&&... args) {
    return AnyMessage(std::make_unique<M>(std::forward<Args>(args)...));
}

}  // namespace zelk
