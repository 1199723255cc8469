/* Export and linkage macros shared by every public header. */
#ifndef QZ_CORE_EXPORT_H
#define QZ_CORE_EXPORT_H

#if defined(_WIN32)
#define QZ_API __declspec(dllexport)
#else
#define QZ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define QZ_EXTERN_C_BEGIN extern "C" {
#define QZ_EXTERN_C_END }
#else
#define QZ_EXTERN_C_BEGIN
#define QZ_EXTERN_C_END
#endif

#endif
