// The desktop portal's appearance setting, served on the test's session bus as a desktop's portal
// serves it: `org.freedesktop.portal.Settings` at /org/freedesktop/portal/desktop under the name
// org.freedesktop.portal.Desktop, answering `Read` of org.freedesktop.appearance `color-scheme`
// (0 no preference, 1 dark, 2 light) and announcing a change with `SettingChanged`.
//
// Thread-safety: its own thread serves the bus; `set_color_scheme` from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace shown_windows_test {

class FakePortal {
public:
    explicit FakePortal(std::uint32_t color_scheme);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;
    // Whether the name is the portal's on the bus (false: no session bus, or another owns it).
    bool serving() const;
    void set_color_scheme(std::uint32_t color_scheme);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace shown_windows_test
