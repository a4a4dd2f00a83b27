#pragma once
// The program's names in the desktop: reverse-domain identifiers, the D-Bus names, and
// the preference keys. Every other file takes them from here.

namespace murmurly {

// Shown to the user and to desktop services (notifications, sound events).
inline constexpr char kApplicationName[] = "Murmurly";

// Our reverse-domain identifier; also the name of the preferences suite that carries it
// and the base name of the .desktop file (desktop-entry hint of notifications).
inline constexpr char kBundleIdentifier[] = "app.murmurly.Murmurly";
// The identifier of the program's earlier incarnation; only read, as an import source.
inline constexpr char kLegacyBundleIdentifier[] = "app.quillwave.Quillwave";

// Single instance and remote control on the session bus.
inline constexpr char kBusName[] = "app.murmurly.Murmurly";
inline constexpr char kRemoteControlObjectPath[] = "/app/murmurly/Murmurly";

// Preference keys (the standard store is murmurly.conf; suites are <identifier>.conf).
inline constexpr char kAPIKeyDefaultsKey[] = "Murmurly.OpenAIAPIKey";
inline constexpr char kLegacyAPIKeyDefaultsKey[] = "Quillwave.OpenAIAPIKey";
inline constexpr char kFirstLaunchDefaultsKey[] = "Murmurly.DidShowConfigurationOnFirstLaunch";
inline constexpr char kLegacyFirstLaunchDefaultsKey[] = "Quillwave.DidShowConfigurationOnFirstLaunch";

// The RemoteDesktop portal's restore token: the user's permission to send keys, kept for
// the next run. A grant, as private as the key.
inline constexpr char kRemoteDesktopRestoreTokenKey[] = "Murmurly.RemoteDesktopRestoreToken";

// The environment variable read as the key's last fallback (never written).
inline constexpr char kFallbackEnvironmentKey[] = "OPENAI_API_KEY";

// The Secret Service schema of our items; the item's name is its "key" attribute.
inline constexpr char kCredentialSchemaName[] = "app.murmurly.Credential";
inline constexpr char kCredentialNameAttribute[] = "key";
inline constexpr char kAPIKeyCredentialLabel[] = "Murmurly OpenAI API key";

}  // namespace murmurly
