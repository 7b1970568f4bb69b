/*
 * Tries the wrapper on the C library and on names that do not exist, checking both the outcome and
 * the start of the failure text.
 */
#include "SharedLibrary.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SharedLibrary, LoadsAndResolvesAndNamesWhatIsMissing) {
  SharedLibrary libc;
  ASSERT_TRUE(SharedLibrary::Open("libc.so.6", libc));
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc.Resolve("strlen", length));
  EXPECT_EQ(length("four"), 4u);

  decltype(&std::strlen) none = nullptr;
  const Status missingSymbol = libc.Resolve("no_such_function_here", none);
  EXPECT_FALSE(missingSymbol);
  EXPECT_NE(missingSymbol.reason().find("cannot find no_such_function_here in libc.so.6: "), std::string::npos)
      << missingSymbol.reason();
  EXPECT_EQ(none, nullptr);

  SharedLibrary absent;
  const Status missingLibrary = SharedLibrary::Open("libmorv-absent.so.9", absent);
  EXPECT_FALSE(missingLibrary);
  EXPECT_EQ(missingLibrary.reason().rfind("cannot load libmorv-absent.so.9: ", 0), 0u) << missingLibrary.reason();
  // The failed Open left the handle null, so Find refuses before it reaches dlsym; glibc takes a
  // null handle for RTLD_DEFAULT and would find strlen.
  EXPECT_FALSE(absent.Resolve("strlen", none));
}

}  // namespace
