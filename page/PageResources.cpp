/*
 * Registers the page's built-in GResource bundle with the process once, skipping the registration
 * when a lookup of one of its files already succeeds.
 */
#include "page/PageResources.h"

#include <gio/gio.h>

extern "C" GResource *orvo_page_get_resource(void);

void OrvoPageResourcesRegister()
{
    static gsize done = 0;
    // Only one caller runs this block; concurrent callers wait until g_once_init_leave marks it
    // done.
    if (g_once_init_enter(&done)) {
        // The generated constructor normally registered it already at load.
        if (!g_resources_get_info("/orvo/page/23/main.html", G_RESOURCE_LOOKUP_FLAGS_NONE,
                                  nullptr, nullptr, nullptr)) {
            g_resources_register(orvo_page_get_resource());
        }
        g_once_init_leave(&done, 1);
    }
}
