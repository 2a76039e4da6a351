#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "webview/json_codec.h"

// A typed C++ function as a page function: its parameters are decoded from the call's JSON array,
// its result is written back as JSON. What another language checks when a function is bound is
// checked here when it is compiled; only a call's arguments are checked when it comes.
// [window thread] invokers run where the kit calls them.

namespace webview {

// What a call answers: status 0 and the value's JSON, or -1 and the error text as a JSON string.
struct Answer {
    int status = 0;
    std::string json = "null";
};

using Invoker = std::function<Answer(const std::string& request)>;

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsVariadic : std::false_type {};
template <class T>
struct IsVariadic<Variadic<T>> : std::true_type {};

template <class R, class... A>
struct Signature {
    using Result = R;
    using Arguments = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t kCount = sizeof...(A);
};

template <class F>
struct SignatureOf {
    static_assert(kAlwaysFalse<F>, "only functions can be bound");
};
template <class R, class... A>
struct SignatureOf<R (*)(A...)> : Signature<R, A...> {};
template <class R, class... A>
struct SignatureOf<R (*)(A...) noexcept> : Signature<R, A...> {};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...)> : Signature<R, A...> {};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...) const> : Signature<R, A...> {};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...) noexcept> : Signature<R, A...> {};
template <class C, class R, class... A>
struct SignatureOf<R (C::*)(A...) const noexcept> : Signature<R, A...> {};

template <class F>
struct CallableSignature : SignatureOf<std::decay_t<F>> {};
template <class F>
requires requires {
    &std::decay_t<F>::operator();
}
struct CallableSignature<F> : SignatureOf<decltype(&std::decay_t<F>::operator())> {};

// The shape of a result: none, an error alone, a value, or a value and an error.
template <class R>
struct ResultShape {
    static constexpr int kCount = 1;
    static constexpr bool kError = false;
};
template <>
struct ResultShape<void> {
    static constexpr int kCount = 0;
    static constexpr bool kError = false;
};
template <>
struct ResultShape<Error> {
    static constexpr int kCount = 1;
    static constexpr bool kError = true;
};
template <class T, class E>
struct ResultShape<std::pair<T, E>> {
    static_assert(std::is_same_v<E, Error>, "second return value must be an error");
    static constexpr int kCount = 2;
    static constexpr bool kError = false;
};
template <class... T>
struct ResultShape<std::tuple<T...>> {
    static_assert(sizeof...(T) <= 2, "function may only return a value or a value+error");
    static_assert(sizeof...(T) != 2 ||
                      std::is_same_v<std::tuple_element_t<sizeof...(T) - 1, std::tuple<T...>>, Error>,
                  "second return value must be an error");
    static constexpr int kCount = static_cast<int>(sizeof...(T));
    static constexpr bool kError = false;
};

Answer ErrorAnswer(const std::string& text);

// Writes a value; a value that has no JSON form answers the failure.
template <class T>
Answer ValueAnswer(const T& value) {
    static_assert(JsonWritable<T>, "a bound function's result needs a JsonCodec");
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    if (!JsonCodec<T>::Write(writer, value) || !writer.IsComplete())
        return ErrorAnswer("json: unsupported value");
    return {0, std::string(buffer.GetString(), buffer.GetSize())};
}

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
// The element count of a tuple, or -1 for any other type.
template <class T>
inline constexpr int kTupleCount = -1;
template <class... T>
inline constexpr int kTupleCount<std::tuple<T...>> = static_cast<int>(sizeof...(T));
template <class T>
struct IsPair : std::false_type {};
template <class T, class E>
struct IsPair<std::pair<T, E>> : std::true_type {};

template <class R>
Answer ResultAnswer(R&& result) {
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, Error>)
        return result ? ErrorAnswer(result.text()) : Answer{};
    else if constexpr (IsPair<T>::value || kTupleCount<T> == 2) {
        const Error& error = std::get<1>(result);
        if (error) return ErrorAnswer(error.text());
        return ValueAnswer(std::get<0>(result));
    } else if constexpr (kTupleCount<T> == 1)
        return ResultAnswer(std::get<0>(std::forward<R>(result)));
    else if constexpr (IsTuple<T>::value)
        return {};
    else
        return ValueAnswer(result);
}

// Parses the request as an array, checking its count against the parameters.
bool ParseArguments(const std::string& request, std::size_t count, bool variadic,
                    rapidjson::Document& document, Answer& failure);

template <class T>
Error ReadArgument(const rapidjson::Value& array, std::size_t index, T& out) {
    if constexpr (IsVariadic<T>::value) {
        using Element = std::decay_t<decltype(out.values.front())>;
        static_assert(JsonReadable<Element>, "a bound function's parameter needs a JsonCodec");
        for (rapidjson::SizeType i = static_cast<rapidjson::SizeType>(index); i < array.Size(); ++i) {
            Element element{};
            if (Error e = JsonCodec<Element>::Read(array[i], element)) return e;
            out.values.push_back(std::move(element));
        }
        return {};
    } else {
        static_assert(JsonReadable<T>, "a bound function's parameter needs a JsonCodec");
        return JsonCodec<T>::Read(array[static_cast<rapidjson::SizeType>(index)], out);
    }
}

template <class Arguments, std::size_t... I>
Error ReadArguments(const rapidjson::Value& array, Arguments& arguments, std::index_sequence<I...>) {
    Error first;
    // In order, stopping at the first failure.
    ((first ? void() : void(first = ReadArgument(array, I, std::get<I>(arguments)))), ...);
    return first;
}

template <class Arguments, std::size_t... I>
constexpr bool VariadicOnlyLast(std::index_sequence<I...>) {
    return ((!IsVariadic<std::tuple_element_t<I, Arguments>>::value || I + 1 == sizeof...(I)) && ...);
}

}  // namespace detail

// The invoker of a function; the checks that need no call are made here, at compile time.
template <class F>
Invoker MakeInvoker(F function) {
    using Sig = detail::CallableSignature<F>;
    using Arguments = typename Sig::Arguments;
    using Result = typename Sig::Result;
    constexpr std::size_t count = Sig::kCount;
    static_assert(detail::VariadicOnlyLast<Arguments>(std::make_index_sequence<count>()),
                  "only the last parameter may take any number of values");
    (void)detail::ResultShape<std::decay_t<Result>>::kCount;
    constexpr bool variadic = [] {
        if constexpr (count == 0)
            return false;
        else
            return detail::IsVariadic<std::tuple_element_t<count - 1, Arguments>>::value;
    }();
    return [function = std::move(function)](const std::string& request) mutable -> Answer {
        rapidjson::Document document;
        Answer failure;
        if (!detail::ParseArguments(request, count, variadic, document, failure)) return failure;
        Arguments arguments{};
        if (Error e = detail::ReadArguments(document, arguments, std::make_index_sequence<count>()))
            return detail::ErrorAnswer(e.text());
        if constexpr (std::is_void_v<Result>) {
            std::apply(function, std::move(arguments));
            return {};
        } else
            return detail::ResultAnswer(std::apply(function, std::move(arguments)));
    };
}

}  // namespace webview
