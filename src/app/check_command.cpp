/*
 * Examines the desktop in the order a dictation needs it, from sound and keys through typing and
 * the bus services to the engine, key and endpoint, and prints a line for what it finds. Each
 * finding goes through the report lambda in runCheckCommand, which prints it and clears one shared
 * ready flag when something needed is absent. Earlier answers steer later questions: readable
 * keyboards spare the portal probe, and a session bus that does not answer keeps the keyring from
 * being asked. The flag decides the closing sentence and the exit status.
 */
#include "app/check_command.h"

#include <QCoreApplication>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "app/desktop_services.h"
#include "linux/atspi/focus_resolver.h"
#include "app/engine_check.h"
#include "linux/http/model_hub.h"
#include "core/key_display_name.h"
#include "core/transcription_settings.h"
#include "linux/evdev/fn_key_monitor.h"
#include "linux/wayland/wayland_delivery_check.h"
#include "linux/wayland/wayland_display.h"
#include "linux/evdev/keyboard_devices.h"
#include "linux/evdev/trigger_key_name.h"
#include "linux/portal/global_shortcuts_key_source.h"
#include "core/portal_trigger.h"
#include "core/api_key_store.h"
#include "linux/x11/clipboard_service.h"
#include "core/ini_preferences_store.h"
#include "linux/dbus/permission_probes.h"
#include "core/message_sanitizer.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

// One finding. `what` is already worded for the outcome by the caller; `fix` is printed only when
// ok is false, so callers may pass it regardless of the result. `needed` matters only on failure:
// it separates [missing], which makes the check fail, from [warning], which does not.
struct Line {
    bool ok;
    bool needed;
    std::string what;
    std::string fix;
};

// The three tags are padded to the same ten characters, and the fix line is indented by ten
// spaces, so the texts line up. A new tag has to keep that width.
void print(std::ostream& out, const Line& line) {
    out << (line.ok ? "[ok]      " : (line.needed ? "[missing] " : "[warning] ")) << line.what;
    if (!line.ok && !line.fix.empty()) out << "\n          fix: " << line.fix;
    out << "\n";
}

// These names serve twice: as the question to busNames() and as the lookup in its `available` set.
// Both must use the same spelling, or a running service reads as absent.
constexpr char kSecrets[] = "org.freedesktop.secrets";
constexpr char kNotifications[] = "org.freedesktop.Notifications";
constexpr char kTrayWatcher[] = "org.kde.StatusNotifierWatcher";
// Everything check asks of the session bus together takes at most this long.
constexpr std::chrono::seconds kBusLimit{2};

// Accepts either kind of tray: the StatusNotifier watcher on the bus, or the older X11 tray, whose
// host owns a selection named after the screen, _NET_SYSTEM_TRAY_S0 for screen 0. A null display
// leaves only the first.
bool trayHostPresent(const BusNamesProbe& bus, Display* display) {
    if (bus.available.contains(kTrayWatcher)) return true;
    if (!display) return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    // True means "only if it exists": the atom is not created by asking. None then says no client
    // ever named this selection, so there can be no owner to look up.
    const Atom atom = XInternAtom(display, selection.c_str(), True);
    return atom != None && XGetSelectionOwner(display, atom) != None;
}

}  // namespace

int runCheckCommand(int argc, char** argv, DesktopServices& desktop, std::ostream& out) {
    QCoreApplication app(argc, argv);
    bool ready = true;
    // `ready` starts true and is only ever cleared, so the order of the lines does not affect the
    // result and one needed failure is enough.
    auto report = [&](Line line) {
        print(out, line);
        if (!line.ok && line.needed) ready = false;
    };

    // The same probes as the running application's permission service.
    const SoundServerProbe sound = probeSoundServer(false, std::chrono::seconds(3), true);
    // Only `granted` counts as reachable. A refusal gets its own wording, and any other state is
    // told as not reachable.
    const bool reachable = sound.state == PermissionState::granted;
    report({reachable, true,
            reachable                                          ? "sound server: reachable"
            : sound.state == PermissionState::denied           ? "sound server: refuses the connection"
                                                               : "sound server: not reachable",
            "start PulseAudio or PipeWire's Pulse server (systemctl --user start pipewire-pulse, or pulseaudio --start)"});
    // Without a server there is no source to ask about, so the microphone line is left out instead
    // of repeating the same failure.
    if (reachable) {
        report({sound.sourceExists, true,
                sound.sourceExists ? "microphone: default source \"" + sound.defaultSource + "\""
                                   : "microphone: no default source",
                "connect a microphone and choose it as the input device (pavucontrol, or your desktop's sound settings)"});
    }

    // The key monitor's order: the keyboard devices, the desktop's shortcut portal, X11, and
    // in a Wayland session without any of them the compositor's binding of `murmurly press` /
    // `release`, where nothing watches a key.
    const ConfiguredTriggerKey triggerKey = configuredTriggerKey(standardPreferences()->object(trigger_key::preference));
    // Empty when the configured name is no known key. The key source is still worked out from the
    // written name, and the unknown name is reported in the trigger key step.
    const std::optional<int> keyCode = triggerKey.code;
    const std::string keyName = triggerKey.name();
    const bool devices = anyKeyboardReadable();
    const bool x11Keys = x11KeySourceAvailable();
    // The name derived from the code is preferred over the written one, so the portal and modifier
    // questions below see one spelling per key.
    const std::string evdevName = keyCode ? keyNameFromCode(*keyCode) : keyName;
    const auto portalTrigger = portalTriggerText(evdevName);
    const bool loneModifier = isLoneModifierKey(evdevName);
    // With readable keyboards the portal is not contacted; the made-up refusal keeps portalKeys
    // false and portalNote empty.
    const auto portal = devices ? GlobalShortcutsKeySource::Offer{false, "keyboard devices are readable"}
                                : GlobalShortcutsKeySource::probe(*desktop.buses(), 3000);
    // The portal wins over X11 except for a lone modifier, which it cannot hold: with X11
    // available such a key goes to X11. Without X11 the portal stays chosen, and the lines below
    // report the key as a failure.
    const bool portalKeys = portal.offered && portalTrigger && !(loneModifier && x11Keys);
    // True only in a Wayland session where the three sources above all fell away.
    const bool bindings = !devices && !portalKeys && !x11Keys && wayland::isWaylandSession();
    // Explains why an offered portal was passed over, for the texts about X11, bindings or no
    // source. A key without a portal trigger is named first, then the lone modifier; the note is
    // empty if nothing was offered.
    const std::string portalNote =
        !portal.offered ? "" : !portalTrigger ? "; the desktop's shortcut portal cannot bind " + keyDisplayName(keyName)
                           : loneModifier     ? "; the desktop's shortcut portal cannot hold a lone modifier"
                                              : "";
    // Compositor bindings alone give ok false and needed false, a [warning] that leaves the check
    // passing. A lone modifier on the portal without X11 gives ok false and needed true, a
    // [missing]. The text conditions run in the same order as the sources, so the first match
    // names the one in use.
    report({devices || x11Keys || (portalKeys && !loneModifier), !bindings,
            devices ? "key source: keyboard devices readable"
            : portalKeys && loneModifier
                ? "key source: the desktop's shortcut portal, which cannot report " + keyDisplayName(keyName) +
                      " held (a modifier on its own)"
            : portalKeys ? "key source: the desktop's shortcut portal (GlobalShortcuts; no keyboard device readable; "
                           "the desktop may ask once to add the shortcut)"
            : x11Keys ? "key source: X11 (no keyboard device readable; Fn cannot be seen here" + portalNote + ")"
            : bindings ? "key source: no keyboard device readable" + portalNote + "; dictations start only from a "
                         "compositor binding of murmurly press / release"
                       : "key source: no keyboard device readable and no X11 session" + portalNote,
            portalKeys || portal.offered
                ? std::string("choose ") + portalFriendlyKeys +
                      " as the trigger key in the configuration window (the desktop's shortcut portal watches it then)"
                : "sudo usermod -aG input $USER, then log out and in again (or bind murmurly press/release in "
                         "your compositor)"});

    // The branches follow the source chosen above, because each source can see different keys.
    // With bindings or no source at all no branch applies and no trigger key line is printed; the
    // key source line has said it already.
    if (!keyCode) {
        report({false, true, "trigger key: unknown key name \"" + triggerKey.written + "\" in " + triggerKey.origin,
                "set trigger_key in ~/.config/murmurly/murmurly.conf or MURMURLY_TRIGGER_KEY to an evdev name "
                "such as KEY_RIGHTCTRL"});
    } else if (devices) {
        // Readable devices are not enough: the key must also be among those a keyboard declares.
        const bool reported = anyKeyboardReportsKey(*keyCode);
        report({reported, true,
                "trigger key: " + keyDisplayName(keyName) +
                    (reported ? " (a keyboard reports it)" : " (no keyboard reports it)"),
                "most keyboards never report Fn: choose another key in the configuration window, or set "
                "MURMURLY_TRIGGER_KEY=KEY_RIGHTCTRL"});
    } else if (portalKeys) {
        // portalKeys requires portalTrigger, so it has a value to dereference here. Only a lone
        // modifier can still fail at this point.
        report({!loneModifier, true,
                "trigger key: " + keyDisplayName(keyName) +
                    (loneModifier ? std::string(" (the desktop's shortcuts cannot hold it)")
                                  : " (asked of the desktop's shortcuts as \"" + *portalTrigger + "\")"),
                std::string("choose ") + portalFriendlyKeys + " in the configuration window"});
    } else if (x11Keys) {
        const bool expressible = x11KeycodeFromKeyCode(*keyCode).has_value();
        report({expressible, true,
                "trigger key: " + keyDisplayName(keyName) +
                    (expressible ? " (watched through X11)" : " (X11 cannot see this key)"),
                "choose another key in the configuration window, or set MURMURLY_TRIGGER_KEY=KEY_RIGHTCTRL"});
    }

    // Taken once and used again for the tray, which opens a display only if this probe reached
    // one.
    const DisplayFacts facts = desktop.probes()->display();
    const bool xtest = facts.xtest;
    report({xtest, true,
            facts.reachable ? (xtest ? "typing: X display with XTEST (typed text is confirmed by reading the field "
                                       "back over AT-SPI; terminals and applications off the accessibility bus, "
                                       "such as xterm, cannot confirm it)"
                                     : "typing: the X display has no XTEST extension")
                            : "typing: no X display (DISPLAY)",
            "run Murmurly in an X11 session (or XWayland) whose server offers XTEST"});
    // No result means no line at all, neither ok nor warning.
    if (const auto wayland = waylandDeliveryCheck(*desktop.accessibility(), *desktop.buses())) {
        report({wayland->works, true, "typing into Wayland windows: " + wayland->what,
                "the README's Wayland section says what each desktop needs; until then transcripts for "
                "Wayland windows go to the clipboard"});
    }

    // Where no field takes a transcript it goes to the clipboard; on compositors that keep
    // their own, wl-copy puts it there.
    if (const std::string problem = ClipboardService::waylandClipboardProblem(); !problem.empty()) {
        // Printed only when there is a problem, and only as a warning, so it cannot fail the
        // check.
        report({false, false, "clipboard: " + problem, "sudo apt install wl-clipboard"});
    }

    // One question covers all three names; the answer is kept for the secret store, notification
    // and tray lines.
    const BusNamesProbe bus = desktop.probes()->busNames({kSecrets, kNotifications, kTrayWatcher}, kBusLimit);
    const bool busAnswers = bus.bus == BusNamesProbe::Bus::answered;
    // A working bus gets no line of its own. A failing one is a warning, told apart as silent or
    // as not there.
    if (!busAnswers) {
        report({false, false,
                (bus.bus == BusNamesProbe::Bus::silent
                     ? "session bus: does not answer (waited " + std::to_string(kBusLimit.count()) + " s)"
                     : std::string("session bus: none (DBUS_SESSION_BUS_ADDRESS)")) +
                    "; accessibility, the secret store, notifications and remote control need it",
                "log out and in again to get a working session bus (dbus-user-session)"});
    }

    // The short circuit keeps a bus that did not answer from being asked again, and an unknown
    // setting counts as off.
    const bool atspi = busAnswers && desktop.probes()->atspiEnabled().value_or(false);
    report({atspi, false, atspi ? "accessibility (AT-SPI): enabled" : "accessibility (AT-SPI): off",
            "gsettings set org.gnome.desktop.interface toolkit-accessibility true (or press Test Permissions in the "
            "configuration window); without it every transcript goes to the clipboard"});

    const bool secrets = bus.available.contains(kSecrets);
    report({secrets, false, secrets ? "secret store: available" : "secret store: none on the session bus",
            "install and start gnome-keyring (or KWallet); until then set OPENAI_API_KEY"});

    const bool notifications = bus.available.contains(kNotifications);
    report({notifications, false,
            notifications ? "notifications: server present" : "notifications: no notification server",
            "run a notification daemon (your desktop's own, or dunst)"});

    // May still be null if opening fails; both trayHostPresent() and the close below allow for
    // that.
    Display* display = facts.reachable ? XOpenDisplay(nullptr) : nullptr;
    const bool tray = trayHostPresent(bus, display);
    report({tray, false, tray ? "tray: host present" : "tray: no tray host",
            "enable your desktop's tray (on GNOME the AppIndicator extension); Murmurly still works without it"});
    if (display) XCloseDisplay(display);

    const AppConfig config = desktop.config(busAnswers ? KeyRead::now : KeyRead::withoutKeyring);
    // Each engine line brings its own `needed`, so these can fail the check too.
    for (const EngineCheckLine& line : engineCheckLines(config, HubPlace::fromProcess()))
        report({line.ok, line.needed, line.what, line.fix});
    // Fetched before the endpoint is printed because sanitizedMessage() also takes it, to keep the
    // key out of the output.
    const std::string key = config.apiKey();
    // The local engine needs no key.
    report({!key.empty(), !config.usesLocalEngine(),
            !key.empty() ? "API key: configured"
            : busAnswers ? "API key: not configured"
                         : "API key: not in the environment (the keyring cannot be asked without a session bus)",
            "enter it in the configuration window (murmurly configure) or set OPENAI_API_KEY"});

    // The address may carry credentials, or a key pasted there by mistake: shown as
    // notices show outside text.
    try {
        // The endpoint is worked out before report() runs, so a refused address throws first and
        // prints only the [missing] line below.
        report({true, true, "endpoint: " + sanitizedMessage(transcriptionEndpoint(config.baseURL), key), ""});
    } catch (const Failure<UnsafeEndpointError>& e) {
        report({false, true, "endpoint: " + sanitizedMessage(e.what(), key),
                "set OPENAI_BASE_URL to an https:// address (plain http:// only to 127.0.0.1, ::1 or localhost)"});
    }

    // The same settings and the same rule as each transcription request, so that a value
    // the server would never be sent shows here, before anyone speaks.
    const TranscriptionSettings settings = config.transcriptionSettings();
    // The advice depends on where the bad value comes from: while a variable overrides the
    // setting, editing the file or the window would not help, so the variable is named instead.
    if (const auto invalid = invalidSetting(settings)) {
        const auto variable = overridingVariable(invalid->key, APIKeyStore::processEnvironment());
        report({false, true, "transcription settings: " + invalid->message,
                variable ? "unset " + *variable + " or give it a valid value"
                         : "choose another value in the configuration window (murmurly configure), or change " +
                               invalid->key + " in " + IniPreferencesStore::standard()->file().string()});
    } else {
        // The prompt's text is not shown, only its size in bytes, not characters: a UTF-8 "é"
        // counts as 2.
        std::string what = "transcription settings: model " + settings.model + ", language " + settings.language;
        if (!settings.prompt.empty()) what += ", prompt of " + std::to_string(settings.prompt.size()) + " bytes";
        report({true, true, what, ""});
    }

    out << (ready ? "Murmurly is ready.\n" : "Murmurly is not ready: fix the lines marked [missing].\n");
    return ready ? 0 : 1;
}

}  // namespace murmurly
