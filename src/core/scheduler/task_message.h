#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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
// The enumerator's own name, as the compiler spells the template argument ("zelk::SecurityMessageType::DailyCheck"
// gives "DailyCheck"); empty for a value that no enumerator names.
template <auto Value>
constexpr std::string_view enumerator_name() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr std::string_view marker = "Value = ";
    constexpr auto start = signature.find(marker) + marker.size();
    constexpr std::string_view spelled = signature.substr(start, signature.find_first_of(";]", start) - start);
    if constexpr (spelled.empty() || spelled.front() == '(' || spelled.rfind("::") == std::string_view::npos) {
        return {};
    } else {
        return spelled.substr(spelled.rfind("::") + 2);
    }
}

// A message's name in the log: its enumerator, or the number when no enumerator names the value.
template <typename Enum, Enum Value>
const std::string& message_name_text() {
    static const std::string text = enumerator_name<Value>().empty() ? std::to_string(static_cast<int>(Value))
                                                                     : std::string(enumerator_name<Value>());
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

    std::string name() const override { return detail::message_name_text<Enum, Value>(); }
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

    std::string name() const override { return detail::message_name_text<Enum, Value>(); }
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

// The message as the concrete message M, once a receiver has chosen M by its type(). Another message there is a
// fault of the sender or of the receiver's switch: it throws, naming both.
template <typename M>
    requires std::is_base_of_v<ITaskMessage, M>
M& unpack_message(ITaskMessage* message) {
    auto* typed = dynamic_cast<M*>(message);
    if (typed == nullptr) {
        throw std::runtime_error("Message " + (message ? message->name() : std::string("(none)")) + " is not " +
                               detail::message_name_text<typename M::enum_type, M::kValue>());
    }
    return *typed;
}

// Makes a new message of type M and wraps it.
template <typename M, typename... Args>
AnyMessage make_message(Args&&... args) {
    return AnyMessage(std::make_unique<M>(std::forward<Args>(args)...));
}

}  // namespace zelk
