// The Control key's state before the toolkit starts. Holding Control at
// start asks for the client chooser; knowing that before the toolkit is up
// lets the warm start make the Java VM while the toolkit starts (a process
// gets one VM, and the chooser's pick may change the launch it is made for).
#pragma once

#include <optional>

// Whether the Control modifier is held now, read the way the toolkit reads
// it on X11 (the pointer's modifier mask on the default display's root
// window), through a connection of its own that is closed before returning.
// nullopt when the toolkit will not run on X11 here (macOS, a Wayland
// session, no display that answers): the toolkit then reads the key itself.
// Any thread; takes one round trip to the X server.
std::optional<bool> controlHeldBeforeToolkit();
