// Temporary: the REM front end's start-up steps until that module lands.
int zelk_pm_special_chars_init(void) {
    return 0;
}
void zelk_pm_special_chars_fini(void) {}
int zelk_pm_lss_finder_init(void) {
    return 0;
}
void zelk_pm_lss_finder_fini(void) {}
int zelk_pm_utf8_init(void) {
    return 0;
}
void zelk_pm_utf8_fini(void) {}
