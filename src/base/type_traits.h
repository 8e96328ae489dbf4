#pragma once
// Shape tests on the C++ types that stand for the platform's kinds: lists,
// maps with text keys, optional values and shared references. Printing, JSON
// writing and JSON reading dispatch on them alike.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace camdrv::base {

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
struct IsStdMap : std::false_type {};
template <class V, class C, class A>
struct IsStdMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsHashMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsHashMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

// A map with text keys, ordered or hashed.
template <class T>
struct IsTextMap : std::bool_constant<IsStdMap<T>::value || IsHashMap<T>::value> {};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};

}  // namespace camdrv::base
