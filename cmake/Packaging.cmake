# `make deb`: a Debian package of the installed files under /usr. dpkg-shlibdeps finds the
# shared libraries the program links; the rest are what it loads or talks to at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murmurly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Murmurly")
set(CPACK_PACKAGE_CONTACT "Murmurly developers <murmurly@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk dictation for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Hold a key, speak, release: Murmurly records the microphone, sends the recording to an \
OpenAI-compatible transcription service and types the text into the focused field, or \
puts it on the clipboard when nothing editable has the focus. It lives in the tray.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The chime plays through libcanberra's PulseAudio backend, a plug-in it loads by name;
# https needs the system's trusted CAs, which libcurl reads from ca-certificates' bundle.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcanberra-pulse, ca-certificates")
# The key store, the focused field and the microphone come from these desktop services;
# wl-copy sets the clipboard that native Wayland windows paste from on compositors that
# keep their own (sway, Hyprland, KDE Plasma).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, at-spi2-core, pulseaudio | pipewire-pulse, wl-clipboard")
include(CPack)
