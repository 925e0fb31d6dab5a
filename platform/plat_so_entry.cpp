// The shared library's own translation unit: everything else comes from zelk_apps_internal.
