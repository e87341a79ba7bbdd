// Error-origin tags: what passes unchanged, what is tagged, and the origin of a site.
#include "lib/error_origin.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

struct TagCase {
    std::string message;
    std::string expected;
};

TEST(ErrorOrigin, TagsAllButTaggedMarkedAndCodeMessages) {
    const std::string origin = "c::d";
    // The tag and the user marker count only at the very start: `[rs:` is enough without its
    // closing bracket, but one leading space defeats it, and the marker needs its final colon. A
    // code passes only as the whole message in its exact case, so `cancelled` stays as it is while
    // `Cancelled` and `cancelled.` are tagged. An empty message still gets the tag and its space.
    const std::vector<TagCase> cases = {
        // Pass unchanged.
        {"[rs:a::b] x", "[rs:a::b] x"},
        {"[rs:", "[rs:"},
        {"tolvane:user-message: Pick a folder first", "tolvane:user-message: Pick a folder first"},
        {"tolvane:user-message:", "tolvane:user-message:"},
        {"workspace_prepare_failed", "workspace_prepare_failed"},
        {"cancelled", "cancelled"},
        // Tagged.
        {"merge failed", "[rs:c::d] merge failed"},
        {"Cancelled", "[rs:c::d] Cancelled"},
        {"cancelled.", "[rs:c::d] cancelled."},
        {"cancelled by user", "[rs:c::d] cancelled by user"},
        {"workspace_prepare_failed: disk full", "[rs:c::d] workspace_prepare_failed: disk full"},
        {"[rs", "[rs:c::d] [rs"},
        {"[rsx] y", "[rs:c::d] [rsx] y"},
        {"[RS:a] y", "[rs:c::d] [RS:a] y"},
        {"", "[rs:c::d] "},
        {"see tolvane:user-message: later", "[rs:c::d] see tolvane:user-message: later"},
        {"tolvane:user-message", "[rs:c::d] tolvane:user-message"},
        {" [rs:a] y", "[rs:c::d]  [rs:a] y"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_origin::tag(origin, c.message), c.expected) << "'" << c.message << "'";
}

TEST(ErrorOrigin, OriginDropsOnlyTheLibraryRoot) {
    // The root is removed only as a leading `tolvane_desktop_lib::`. The separator has to match
    // too, which keeps `tolvane_desktop_libx::a` and the bare root name whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tolvane_desktop_lib::sessions::save_session", "sessions::save_session"},
        {"tolvane_desktop_lib::create_app_window", "create_app_window"},
        {"sessions::save_session", "sessions::save_session"},
        {"create_app_window", "create_app_window"},
        {"tolvane_desktop_libx::a", "tolvane_desktop_libx::a"},
        {"other::tolvane_desktop_lib::a", "other::tolvane_desktop_lib::a"},
        {"tolvane_desktop_lib", "tolvane_desktop_lib"},
    };
    for (const auto& [name, origin] : cases) EXPECT_EQ(error_origin::origin_of(name), origin) << name;
}

// What the compiler calls functions of various shapes.
TEST(ErrorOrigin, QualifiedNameFromCompilerText) {
    using error_origin::detail::qualified_name;
    // Return type, parameters, template arguments, unnamed namespaces and everything from the
    // first lambda on are dropped. Spaces and commas inside angle brackets must not end the return
    // type, as in the `std::map` row. After `operator`, the characters `()`, `<` and the space
    // before `bool` belong to the name. The library root stays in the last row, since removing it
    // is the work of `origin_of`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"void create_app_window()", "create_app_window"},
        {"std::map<int, std::__cxx11::basic_string<char> > sessions::save_session(int)", "sessions::save_session"},
        {"sessions::save_session(int)::<lambda(int)>::<lambda()>", "sessions::save_session"},
        {"auto sessions::save_session()::(anonymous class)::operator()() const", "sessions::save_session"},
        {"void sessions::C<T>::m() const [with T = int]", "sessions::C::m"},
        {"bool sessions::C<T>::operator()(T) [with T = int]", "sessions::C::operator()"},
        {"bool sessions::operator<(const A&, const A&)", "sessions::operator<"},
        {"sessions::C<T>::operator bool() const [with T = int]", "sessions::C::operator bool"},
        {"void sessions::{anonymous}::helper()", "sessions::helper"},
        {"tolvane::Result<void> tolvane_desktop_lib::auth::start_tolvane_login(const std::string&)",
         "tolvane_desktop_lib::auth::start_tolvane_login"},
    };
    for (const auto& [pretty, name] : cases) EXPECT_EQ(qualified_name(pretty), name) << pretty;
}

}  // namespace

// Sites written as the components write them, in their own namespaces.
namespace sessions {
std::string save_session() {
    std::string origin;
    // Two nested lambdas, the inner one with a parameter, stand between the site and its function;
    // the reference to `origin` carries the text out through both.
    auto outer = [&] {
        auto inner = [&](int) { origin = TOLVANE_ERROR_ORIGIN(); };
        inner(1);
    };
    outer();
    return origin;
}

template <class T>
struct Saver {
    std::string save_session_inner(T) const {
        // The lambda is called through `std::function`, yet the origin must name the member
        // function it is written in, not the wrapper that calls it. The class is a template, so
        // its argument has to vanish from the name as well: `Saver`, not `Saver<int>`.
        std::function<std::string()> later = [] { return TOLVANE_ERROR_ORIGIN(); };
        return later();
    }
};
}  // namespace sessions

// At global scope there is no namespace to print, so the origin is the bare function name. Passing
// it to `tag` checks the two halves together.
std::string create_app_window() { return error_origin::tag(TOLVANE_ERROR_ORIGIN(), "no display"); }

namespace {

TEST(ErrorOrigin, ASiteIsNamedForItsNearestNamedFunction) {
    EXPECT_EQ(sessions::save_session(), "sessions::save_session");
    EXPECT_EQ(sessions::Saver<int>{}.save_session_inner(1), "sessions::Saver::save_session_inner");
    EXPECT_EQ(create_app_window(), "[rs:create_app_window] no display");
}

}  // namespace
