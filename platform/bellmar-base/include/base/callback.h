// Callbacks: a OnceCallback runs at most once and is moved, a RepeatingCallback may run any number
// of times and is copied. Both are made with BindOnce/BindRepeating, which may bind leading
// arguments:
//
//   base::OnceCallback<void(bool)> done = base::BindOnce([](bool ok) { ... });
//   base::OnceClosure later = base::BindOnce(std::move(done), true);
//   std::move(later).Run();
//
// A functor is a function, a member function (the object pointer bound first), a lambda or another
// callback. Bound arguments are stored by value and handed over as rvalues by a once callback and
// as lvalues by a repeating one.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/logging.h"

namespace base {

// Only the R(Args...) form is defined further down, so any other template argument fails to
// compile.
template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

namespace internal {

// Marks the constructors that take an arbitrary callable; BindOnce and BindRepeating use them.
struct CallbackTag {};

// Matches the exact type only; a reference or const type gives false, which is why callers apply
// std::decay_t first.
template <typename T>
struct IsOnceCallback : std::false_type {};
template <typename S>
struct IsOnceCallback<OnceCallback<S>> : std::true_type {};
template <typename T>
struct IsRepeatingCallback : std::false_type {};
template <typename S>
struct IsRepeatingCallback<RepeatingCallback<S>> : std::true_type {};

// The single place where functors are called. decltype(auto) keeps a returned reference a
// reference instead of copying the object.
template <typename F, typename... A>
decltype(auto) InvokeFunctor(F&& f, A&&... args) {
  using Functor = std::decay_t<F>;
  if constexpr (IsOnceCallback<Functor>::value) {
    // OnceCallback::Run can only be called on an rvalue, and it leaves the callback null.
    return std::move(f).Run(std::forward<A>(args)...);
  } else if constexpr (IsRepeatingCallback<Functor>::value) {
    return f.Run(std::forward<A>(args)...);
  } else {
    // std::invoke also accepts a member function pointer, taking the first argument as the object.
    return std::invoke(std::forward<F>(f), std::forward<A>(args)...);
  }
}

// Hides the functor's type, so that a OnceCallback depends only on its signature.
template <typename R, typename... Args>
class OnceHolderBase {
 public:
  // Must be virtual: the callback deletes the holder through a pointer to this base.
  virtual ~OnceHolderBase() = default;
  virtual R Run(Args... args) = 0;
};

template <typename F, typename R, typename... Args>
class OnceHolder : public OnceHolderBase<R, Args...> {
 public:
  explicit OnceHolder(F f) : f_(std::move(f)) {}
  // Hands the functor over as an rvalue, so it may be consumed. A holder must run once only;
  // OnceCallback::Run ensures this by giving up its holder first.
  R Run(Args... args) override { return InvokeFunctor(std::move(f_), std::forward<Args>(args)...); }

 private:
  F f_;
};

template <typename... Ts>
struct TypeList {};

// The return type and the argument types of a functor.
template <typename F, typename = void>
struct FunctorTraits;
template <typename R, typename... A>
struct FunctorTraits<R (*)(A...)> {
  using Return = R;
  using Args = TypeList<A...>;
};
// The object pointer is listed as the first argument, so it is bound and counted like any other.
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...)> {
  using Return = R;
  using Args = TypeList<C*, A...>;
};
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...) const> {
  using Return = R;
  using Args = TypeList<const C*, A...>;
};
template <typename R, typename... A>
struct FunctorTraits<OnceCallback<R(A...)>> {
  using Return = R;
  using Args = TypeList<A...>;
};
template <typename R, typename... A>
struct FunctorTraits<RepeatingCallback<R(A...)>> {
  using Return = R;
  using Args = TypeList<A...>;
};
// Lambdas and other objects with one operator().
template <typename Op>
struct CallOperatorTraits;
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...)> {
  using Return = R;
  using Args = TypeList<A...>;
};
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...) const> {
  using Return = R;
  using Args = TypeList<A...>;
};
// Chosen only when &F::operator() names a single function. A generic lambda or an overloaded
// operator() has no such name and cannot be bound.
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>>
    : CallOperatorTraits<decltype(&F::operator())> {};

// The argument list without its first N types.
template <size_t N, typename List>
struct DropTypes;
template <typename... Ts>
struct DropTypes<0, TypeList<Ts...>> {
  using type = TypeList<Ts...>;
};
// Removes one type per step: dropping 2 from <int, bool, char> goes through <bool, char> with 1
// left to <char> with 0. The constraint keeps N = 0 for the specialisation above, as both would
// otherwise match. Binding more arguments than the functor takes runs out of types and fails to
// compile.
template <size_t N, typename T, typename... Ts>
requires(N > 0) struct DropTypes<N, TypeList<T, Ts...>> {
  using type = typename DropTypes<N - 1, TypeList<Ts...>>::type;
};

// R is given explicitly and Rest is deduced from the tag, whose value is unused. The closure owns
// the functor and the bound values, then takes the remaining arguments when run.
template <typename R, typename... Rest, typename F, typename... Bound>
OnceCallback<R(Rest...)> MakeOnce(TypeList<Rest...>, F&& functor, Bound&&... bound) {
  return OnceCallback<R(Rest...)>(
      CallbackTag{},
      [f = std::forward<F>(functor),
       tuple = std::make_tuple(std::forward<Bound>(bound)...)](Rest... rest) mutable -> R {
        // The closure is mutable so that its captures can be moved out; this is what lets
        // move-only values such as a std::unique_ptr be bound.
        return std::apply(
            [&](auto&... b) -> R {
              return InvokeFunctor(std::move(f), std::move(b)..., std::forward<Rest>(rest)...);
            },
            tuple);
      });
}

template <typename R, typename... Rest, typename F, typename... Bound>
RepeatingCallback<R(Rest...)> MakeRepeating(TypeList<Rest...>, F&& functor, Bound&&... bound) {
  return RepeatingCallback<R(Rest...)>(
      CallbackTag{},
      [f = std::forward<F>(functor),
       tuple = std::make_tuple(std::forward<Bound>(bound)...)](Rest... rest) -> R {
        // This closure is not mutable, so the functor and bound values are const and unchanged
        // from run to run. A functor that takes a bound argument by non-const reference does not
        // compile.
        return std::apply(
            [&](const auto&... b) -> R {
              return InvokeFunctor(f, b..., std::forward<Rest>(rest)...);
            },
            tuple);
      });
}

}  // namespace internal

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
 public:
  using RunType = R(Args...);

  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}
  template <typename F>
  OnceCallback(internal::CallbackTag, F&& f)
      : holder_(std::make_unique<internal::OnceHolder<std::decay_t<F>, R, Args...>>(
            std::forward<F>(f))) {}
  // A repeating callback may stand where a once callback is wanted.
  OnceCallback(RepeatingCallback<R(Args...)> repeating) {
    // A null repeating callback gives a null once callback; wrapping it would make is_null()
    // report false and delay the failure until the run.
    if (!repeating.is_null()) {
      holder_ = std::make_unique<internal::OnceHolder<RepeatingCallback<R(Args...)>, R, Args...>>(
          std::move(repeating));
    }
  }
  // Moving leaves the source null, and declaring the moves removes copying.
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;

  bool is_null() const { return !holder_; }
  explicit operator bool() const { return !is_null(); }
  // Also destroys the functor and its bound arguments without running them.
  void Reset() { holder_.reset(); }

  // Runs the callback and leaves it null.
  R Run(Args... args) && {
    CHECK(holder_) << "a null callback was run";
    // The holder moves to a local first, so the callback is already null while the functor runs.
    // The functor may then reassign or destroy this object, and its bound values live until the
    // call returns.
    std::unique_ptr<internal::OnceHolderBase<R, Args...>> holder = std::move(holder_);
    return holder->Run(std::forward<Args>(args)...);
  }

 private:
  std::unique_ptr<internal::OnceHolderBase<R, Args...>> holder_;
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> {
 public:
  using RunType = R(Args...);

  RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}
  template <typename F>
  RepeatingCallback(internal::CallbackTag, F&& f) : function_(std::forward<F>(f)) {}

  bool is_null() const { return !function_; }
  explicit operator bool() const { return !is_null(); }
  void Reset() { function_ = nullptr; }

  R Run(Args... args) const {
    // Checked here so that a null callback ends in this message rather than in std::function's own
    // exception.
    CHECK(function_) << "a null callback was run";
    // The functor runs in place inside function_, so this object must not be reset or destroyed
    // before the call returns.
    return function_(std::forward<Args>(args)...);
  }

 private:
  // std::function needs a copyable target, so move-only values cannot be bound. Copying the
  // callback copies its bound values too.
  std::function<R(Args...)> function_;
};

// The result's signature is the functor's without its bound leading arguments. For void
// S::Set(int, bool) with an object pointer and an int bound, the list <S*, int, bool> loses two
// types and the result is OnceCallback<void(bool)>.
template <typename F, typename... Bound>
auto BindOnce(F&& functor, Bound&&... bound) {
  using Traits = internal::FunctorTraits<std::decay_t<F>>;
  using Unbound = typename internal::DropTypes<sizeof...(Bound), typename Traits::Args>::type;
  return internal::MakeOnce<typename Traits::Return>(Unbound{}, std::forward<F>(functor),
                                                     std::forward<Bound>(bound)...);
}

template <typename F, typename... Bound>
auto BindRepeating(F&& functor, Bound&&... bound) {
  using Traits = internal::FunctorTraits<std::decay_t<F>>;
  // Running a once callback empties it, so a second run could not work; the assertion states this
  // at compile time.
  static_assert(!internal::IsOnceCallback<std::decay_t<F>>::value,
                "a once callback cannot become a repeating one");
  using Unbound = typename internal::DropTypes<sizeof...(Bound), typename Traits::Args>::type;
  return internal::MakeRepeating<typename Traits::Return>(Unbound{}, std::forward<F>(functor),
                                                          std::forward<Bound>(bound)...);
}

}  // namespace base

#endif  // BASE_CALLBACK_H_
