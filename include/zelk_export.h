/* Visibility and linkage of the exported families of libzelk_apps. */
#ifndef ZELK_EXPORT_H
#define ZELK_EXPORT_H

#define ZELK_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZELK_BEGIN_DECLS extern "C" {
#define ZELK_END_DECLS }
#else
#define ZELK_BEGIN_DECLS
#define ZELK_END_DECLS
#endif

#endif
