// The stand-in for std::expected runs through the same checks as the standard type, so
// code that compiles and behaves with one does with the other.
#include "result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

namespace egress {
namespace {

// Bundles one implementation's templates and unexpect tag under common names. Each typed test is
// thus written once and runs against the fallback and, when the library provides it,
// std::expected.
template <template <class, class> class Ex, template <class> class Unex, template <class> class BadAccess,
          class UnexpectTag>
struct Impl {
    template <class T, class E>
    using expected = Ex<T, E>;
    template <class E>
    using unexpected = Unex<E>;
    template <class E>
    using bad_access = BadAccess<E>;
    static constexpr UnexpectTag unexpect{};
};

using Fallback = Impl<fallback::expected, fallback::unexpected, fallback::bad_expected_access, fallback::unexpect_t>;
#if defined(__cpp_lib_expected)
using Standard = Impl<std::expected, std::unexpected, std::bad_expected_access, std::unexpect_t>;
using Implementations = ::testing::Types<Fallback, Standard>;
#else
using Implementations = ::testing::Types<Fallback>;
#endif

template <class I>
class ExpectedSurface : public ::testing::Test {};
TYPED_TEST_SUITE(ExpectedSurface, Implementations);

TYPED_TEST(ExpectedSurface, ValueErrorAndAccess) {
    using I = TypeParam;
    using R = typename I::template expected<std::string, int>;
    static_assert(std::is_same_v<typename R::value_type, std::string>);
    static_assert(std::is_same_v<typename R::error_type, int>);
    static_assert(std::is_same_v<typename R::unexpected_type, typename I::template unexpected<int>>);
    static_assert(std::is_same_v<typename R::template rebind<long>, typename I::template expected<long, int>>);
    static_assert(!std::is_convertible_v<R, bool>, "operator bool is explicit");

    R ok = "text";  // implicit from anything the value converts from
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(static_cast<bool>(ok));
    EXPECT_EQ(*ok, "text");
    EXPECT_EQ(ok->size(), 4u);
    EXPECT_EQ(ok.value(), "text");
    EXPECT_EQ(ok.value_or("other"), "text");
    EXPECT_EQ(ok, std::string("text"));

    R bad = typename I::template unexpected<short>(7);  // the error converts too
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), 7);
    EXPECT_EQ(bad.value_or("other"), "other");
    // Comparing with an unexpected compares the errors. An object holding an error never equals
    // one holding a value.
    EXPECT_EQ(bad, typename I::template unexpected<int>(7));
    EXPECT_NE(bad, ok);
    // value() on an error must throw; catching the exact bad_access type also checks that it
    // carries the error.
    try {
        (void)bad.value();
        FAIL() << "value() of an error must throw";
    } catch (const typename I::template bad_access<int>& e) {
        EXPECT_EQ(e.error(), 7);
    }

    // swap works across states, exchanging a value for an error, and both objects stay usable
    // afterwards.
    ok.swap(bad);
    EXPECT_EQ(ok.error(), 7);
    EXPECT_EQ(*bad, "text");
    ok = "again";
    EXPECT_EQ(*ok, "again");
    // Assigning an unexpected turns an object that held a value into one holding the error.
    ok = typename I::template unexpected<int>(3);
    EXPECT_EQ(ok.error(), 3);
    EXPECT_EQ(std::move(bad).value(), "text");
}

TYPED_TEST(ExpectedSurface, SameTypesMoveOnlyValuesAndConversions) {
    using I = TypeParam;
    // With the same type on both sides, the tags say which side is meant.
    typename I::template expected<int, int> value(std::in_place, 1), error(I::unexpect, 1);
    EXPECT_TRUE(value.has_value());
    EXPECT_FALSE(error.has_value());
    EXPECT_NE(value, error);
    // emplace on an object that holds an error stores a value, so it then equals 2.
    error.emplace(2);
    EXPECT_EQ(error, 2);

    using Owner = typename I::template expected<std::unique_ptr<int>, std::error_code>;
    Owner owner = std::make_unique<int>(5);
    // A move-only value must be reachable through operator* on an rvalue.
    std::unique_ptr<int> taken = *std::move(owner);
    EXPECT_EQ(*taken, 5);
    Owner failed = typename I::template unexpected<std::error_code>(std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(failed.error(), std::errc::timed_out);

    // Conversion from an expected with convertible value and error types converts whichever side
    // is held, both when constructing and when assigning.
    typename I::template expected<long, std::string> widened = typename I::template expected<int, const char*>(4);
    EXPECT_EQ(*widened, 4);
    widened = typename I::template expected<int, const char*>(typename I::template unexpected<const char*>("no"));
    EXPECT_EQ(widened.error(), "no");
}

// A message passed to fail becomes the error of a Result<int>. The free unexpected deduces its
// error type from its argument, here a std::error_code.
TEST(Result, FailAndDeducedUnexpected) {
    Result<int> r = fail("broken");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "broken");
    Result<int, std::error_code> timed_out = unexpected(std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(timed_out.error(), std::errc::timed_out);
}

}  // namespace
}  // namespace egress
