// The synthesizer's units log through the plugin's log source, which the plugin's entry unit owns;
// their tests run without it.
#include <mrcphost/host_apt.h>

extern "C" {
apt_log_source_t* LUMO_PLUGIN = nullptr;
}
