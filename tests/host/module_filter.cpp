/* Keeps libpurple's start-up from loading the system's other plugins into
 * the test host.
 *
 * purple_core_init probes every module in libpurple's own plugin folder:
 * a dozen protocols, the Perl and Tcl loaders, the media framework.  None of
 * them has anything to do with these tests; they slow every start, make the
 * host depend on what else is installed, and their process-lifetime
 * allocations (and the Perl loader's thread-local storage) drown the leak
 * checker.  This definition of g_module_open takes precedence over GLib's
 * for libpurple's calls and refuses modules from that folder. */
#include <gmodule.h>

#include <dlfcn.h>

#include <cstring>

#ifndef MESHCORE_PURPLE_PLUGINDIR
#error "MESHCORE_PURPLE_PLUGINDIR must name libpurple's plugin folder"
#endif

extern "C" GModule *g_module_open(const gchar *file_name, GModuleFlags flags) {
    using OpenFunction = GModule *(*)(const gchar *, GModuleFlags);
    static OpenFunction real_open =
        reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "g_module_open"));
    static const char system_folder[] = MESHCORE_PURPLE_PLUGINDIR "/";
    if (file_name && strncmp(file_name, system_folder, strlen(system_folder)) == 0)
        return nullptr;
    return real_open(file_name, flags);
}
