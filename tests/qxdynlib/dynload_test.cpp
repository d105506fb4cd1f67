/*
 * Tests the dynamic loading wrapper. A failed load or symbol lookup fills Status with a code, an
 * error_constant, a location, a component, a qxdynlib_debug object and an internal_error object
 * holding the dlerror text, and leaves dlerror cleared. A Status that already holds an error makes
 * both calls skip the loader entirely, while a warning is replaced. The Library owner is checked
 * for move and release.
 */
#include "qxdynlib/dynload.h"

#include "qxhtl/err/errdata.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace {

// The decoded string value of `key` in the object `text`; "<absent>" when there is none.
std::string stringMember(const char* text, const char* key) {
    const char* value = errdata_findMember(text, key);
    std::size_t length = 0;
    const char* raw = errdata_getString(value, nullptr, &length);
    if (raw == nullptr) {
        return "<absent>";
    }
    std::string out(length + 1, '\0');
    // A failed unescape is reported as a test failure rather than passed over silently.
    EXPECT_TRUE(errdata_unescape(raw, length, out.data()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The text of the nested object `key` of `text`, as its own object text.
std::string objectMember(const char* text, const char* key) {
    const char* value = errdata_findMember(text, key);
    if (value == nullptr || *value != '{') {
        return "";
    }
    // errdata_findEnd points at the closing brace, hence end + 1 to include it.
    const char* end = errdata_findEnd(value);
    return end == nullptr ? "" : std::string(value, end + 1);
}

// These members are the same for every load or lookup failure.
void expectCommonMembers(const qxerr::Status& s) {
    EXPECT_EQ(s.code(), -52005);
    const char* text = s.errorData();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(stringMember(text, "error_constant"), "qxapalerr_invalidParameter");
    EXPECT_EQ(stringMember(text, "file"), "qxdynlib/dynload.cpp");
    EXPECT_GT(errdata_getInt(errdata_findMember(text, "line"), 0), 0);
    EXPECT_EQ(stringMember(text, "component"), "resetqxconfig");
    const std::string internal = objectMember(text, "internal_error");
    EXPECT_EQ(stringMember(internal.c_str(), "api"), "dlerror");
    EXPECT_NE(stringMember(internal.c_str(), "string"), "<absent>");
    // dlerror returns null once its message has been read, so the wrapper must have consumed it.
    EXPECT_EQ(dlerror(), nullptr); // the loader's message was cleared
}

TEST(Dynload, MissingLibraryReportsPathAndLoaderMessage) {
    const char* path = "/nonexistent/libqx-missing.so.7";
    qxerr::Status s;
    EXPECT_EQ(qxdynlib_load(path, RTLD_NOW | RTLD_GLOBAL, s), nullptr);
    expectCommonMembers(s);
    const std::string debug = objectMember(s.errorData(), "qxdynlib_debug");
    EXPECT_EQ(stringMember(debug.c_str(), "debug"), "failed to qxdynlib_load library");
    EXPECT_EQ(stringMember(debug.c_str(), "path"), path);
    const std::string internal = objectMember(s.errorData(), "internal_error");
    EXPECT_NE(stringMember(internal.c_str(), "string").find("libqx-missing.so.7"),
              std::string::npos);
    // The members come in the documented order, in one compact object.
    const std::string text = s.errorData();
    EXPECT_EQ(text.rfind("{\"error_constant\":", 0), 0u);
    EXPECT_LT(text.find("\"component\":"), text.find("\"qxdynlib_debug\":{\"debug\":"));
    EXPECT_LT(text.find("\"qxdynlib_debug\""),
              text.find("\"internal_error\":{\"api\":\"dlerror\","));
    // The end of the first object is the last character, so the whole text is one object with
    // nothing after it.
    EXPECT_EQ(errdata_findEnd(text.c_str()), text.c_str() + text.size() - 1);
}

TEST(Dynload, MissingSymbolReportsSymbolName) {
    qxerr::Status s;
    qxdynlib::Library lib("libm.so.6", RTLD_NOW, s);
    ASSERT_TRUE(lib) << s.errorData();
    // A successful lookup leaves the code at 0. The failed one names the symbol and carries no
    // path member.
    EXPECT_NE(lib.symbol("cos", s), nullptr);
    EXPECT_EQ(s.code(), 0);
    EXPECT_EQ(lib.symbol("qx_no_such_symbol", s), nullptr);
    expectCommonMembers(s);
    const std::string debug = objectMember(s.errorData(), "qxdynlib_debug");
    EXPECT_EQ(stringMember(debug.c_str(), "debug"), "failed to get symbol");
    EXPECT_EQ(stringMember(debug.c_str(), "qxdynlib_symbol"), "qx_no_such_symbol");
    EXPECT_EQ(stringMember(debug.c_str(), "path"), "<absent>");
}

TEST(Dynload, StatusHoldingAnErrorSuppressesTheLoader) {
    qxerr::Status s;
    ASSERT_TRUE(s.setCode(-3));
    ASSERT_NE(s.setText("{\"mine\":1}"), nullptr);
    (void)dlerror();
    // The dlerror call just before clears any pending message, so a null afterward proves dlopen
    // was never attempted.
    EXPECT_EQ(qxdynlib_load("/nonexistent/libqx-missing.so.7", RTLD_NOW, s), nullptr);
    EXPECT_EQ(dlerror(), nullptr); // a failed dlopen would have left a message

    qxerr::Status ok;
    qxdynlib::Library lib("libm.so.6", RTLD_NOW, ok);
    ASSERT_TRUE(lib);
    EXPECT_EQ(qxdynlib_getSymbol(lib.get(), "qx_no_such_symbol", s), nullptr);
    // Even a symbol that exists is not looked up while s holds an error.
    EXPECT_EQ(qxdynlib_getSymbol(lib.get(), "cos", s), nullptr);
    EXPECT_EQ(dlerror(), nullptr);
    EXPECT_EQ(s.code(), -3);
    EXPECT_STREQ(s.errorData(), "{\"mine\":1}");
}

TEST(Dynload, FailedLoadThenLookupReportsOnlyTheLoad) {
    qxerr::Status s;
    qxdynlib::Library lib("/nonexistent/libqx-missing.so.7", RTLD_NOW, s);
    EXPECT_FALSE(lib);
    // The lookup on a failed Library leaves the load's debug text in place.
    EXPECT_EQ(lib.symbol("get_relocated_dir", s), nullptr);
    const std::string debug = objectMember(s.errorData(), "qxdynlib_debug");
    EXPECT_EQ(stringMember(debug.c_str(), "debug"), "failed to qxdynlib_load library");
}

TEST(Dynload, WarningIsReplacedWithItsData) {
    qxerr::Status s;
    // The positive code 4 is only a warning, so the load failure replaces it and its data
    // entirely.
    ASSERT_TRUE(s.setCode(4));
    ASSERT_NE(s.setText("{\"warning\":1}"), nullptr);
    EXPECT_EQ(qxdynlib_load("/nonexistent/libqx-missing.so.7", RTLD_NOW, s), nullptr);
    expectCommonMembers(s);
    EXPECT_EQ(errdata_findMember(s.errorData(), "warning"), nullptr);
}

TEST(Dynload, LongPathGrowsTheErrorData) {
    // More than 3000 characters plus a tab and a quote force escaping and force the error data to
    // grow to at least 4096. The path still decodes back exactly.
    const std::string path = "/nonexistent/" + std::string(3000, 'p') + "\t\"";
    qxerr::Status s;
    EXPECT_EQ(qxdynlib_load(path.c_str(), RTLD_NOW, s), nullptr);
    EXPECT_GE(s.capacity(), 4096);
    const std::string debug = objectMember(s.errorData(), "qxdynlib_debug");
    EXPECT_EQ(stringMember(debug.c_str(), "path"), path);
    EXPECT_NE(errdata_findMember(s.errorData(), "internal_error"), nullptr);
}

TEST(Dynload, LibraryOwnerMovesAndResets) {
    qxerr::Status s;
    qxdynlib::Library a("libm.so.6", RTLD_NOW, s);
    ASSERT_TRUE(a);
    void* handle = a.get();
    qxdynlib::Library b(std::move(a));
    // A move empties the source, and release hands the handle back, leaving the owner empty, so
    // unloading is then done by hand; unloading null is accepted.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), handle);
    a = std::move(b);
    EXPECT_EQ(a.get(), handle);
    void* released = a.release();
    EXPECT_FALSE(a);
    qxdynlib_unload(released);
    qxdynlib_unload(nullptr);
}

} // namespace
