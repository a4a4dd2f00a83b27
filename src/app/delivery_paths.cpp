/*
 * Assembles the delivery paths into one list whose order is their priority. The AT-SPI path
 * appears three times with different field sets, placed between the typing paths so that each set
 * gets its turn at the right point.
 */
#include "app/delivery_paths.h"

#include "app/desktop_services.h"
#include "linux/atspi/atspi_text_path.h"
#include "linux/portal/portal_paste_path.h"
#include "linux/wayland/virtual_keyboard_path.h"
#include "linux/x11/xtest_typing_path.h"

namespace murmurly {

std::vector<std::shared_ptr<DeliveryPath>> desktopDeliveryPaths(std::shared_ptr<FocusAnswering> resolver,
                                                                std::shared_ptr<TextInserting> x11Typist,
                                                                const DesktopServices& desktop,
                                                                std::shared_ptr<PreferencesStoring> grants) {
    // Moving an entry changes which method is tried first. Each moved argument goes to exactly one
    // path, so no later entry reads an emptied pointer.
    return {std::make_shared<AtspiTextPath>(AtspiTextPath::Fields::x11ToolkitTextFields),
            std::make_shared<XTestTypingPath>(std::move(x11Typist)),
            std::make_shared<AtspiTextPath>(AtspiTextPath::Fields::toolkitFields),
            std::make_shared<VirtualKeyboardPath>(desktop.dataControlClipboard()),
            std::make_shared<AtspiTextPath>(AtspiTextPath::Fields::allFields),
            std::make_shared<PortalPastePath>(std::move(resolver), desktop.dataControlClipboard(), desktop.buses(),
                                              std::move(grants))};
}

}  // namespace murmurly
