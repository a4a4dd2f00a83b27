#pragma once
// The desktop's services for a whole test program, as the commands make them. They go before
// the process exits, as the commands' do: the resolver's thread must end first (a window
// change at the end of the last test makes it open a display while Xlib's own state goes
// away at exit).
#include <gtest/gtest.h>

#include <memory>

#include "app/desktop_services.h"

namespace murmurly {

class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override { services = std::make_unique<DesktopServices>(); }
    void TearDown() override { services.reset(); }
    static inline std::unique_ptr<DesktopServices> services;
};

inline ::testing::Environment* const desktopEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

inline DesktopServices& desktop() { return *DesktopEnvironment::services; }

}  // namespace murmurly
