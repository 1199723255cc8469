/* Collection aliases: stable names that a host maps to collection names, so it can repoint a
 * collection (update one alias, or swap two) without its clients noticing. A manager holds up to
 * 256 aliases in a fixed open-addressing table and knows nothing of collections: both names are
 * plain strings, an alias of at most 127 characters and a collection of at most 255.
 *
 * Lookups (exists, resolve, get_info, list, count, save) take the manager's read lock; create,
 * update, delete and swap take it for writing, so one manager may be shared between threads.
 * Times are wall-clock seconds since the epoch. Nothing prints.
 *
 * Alias file (alias_save, alias_load), little-endian, no magic and no version: u32 count n, then
 * n records in slot order, each a u32 alias length, the alias bytes, a u32 collection length,
 * the collection bytes (no terminating zeros), u64 created_at and u64 updated_at. */
#ifndef QZ_API_ALIAS_H
#define QZ_API_ALIAS_H

#include <stddef.h>
#include <stdint.h>

#include "../core/export.h"

QZ_EXTERN_C_BEGIN

/* Opaque manager handle. */
typedef struct QZ_AliasManager QZ_AliasManager;

/* One alias as alias_get_info and alias_list hand it out: both names are copies that belong to
 * the caller. */
typedef struct QZ_AliasInfo {
  char* alias_name;
  char* collection_name;
  uint64_t created_at;
  uint64_t updated_at;
} QZ_AliasInfo;

/* A new manager with no aliases, or null out of memory. Release with alias_manager_destroy. */
QZ_API QZ_AliasManager* alias_manager_create(void);

/* Frees the manager; nothing for null. Pointers from alias_resolve die with it. */
QZ_API void alias_manager_destroy(QZ_AliasManager* mgr);

/* Maps a new alias to a collection (both copied), created_at = updated_at = now. 0; -1 for a null
 * argument, an alias of 128 characters or more, a collection of 256 or more, an alias already
 * present, or a table that already holds 256 aliases. */
QZ_API int alias_create(QZ_AliasManager* mgr, const char* alias_name, const char* collection_name);

/* Points an existing alias at another collection (copied), updated_at = now. 0; -1 for a null
 * argument, a collection of 256 characters or more, or an unknown alias. */
QZ_API int alias_update(QZ_AliasManager* mgr, const char* alias_name,
                        const char* new_collection_name);

/* Removes an alias; the aliases that remain stay reachable (entries that shared its probe run
 * may move to other slots). 0; -1 for a null argument or an unknown alias. */
QZ_API int alias_delete(QZ_AliasManager* mgr, const char* alias_name);

/* 1 when the alias is present, else 0 (also for null arguments). */
QZ_API int alias_exists(const QZ_AliasManager* mgr, const char* alias_name);

/* Exchanges the collections of two present aliases and stamps both with the same updated_at. 0;
 * -1 (nothing changed) for a null argument or when either alias is unknown. */
QZ_API int alias_swap(QZ_AliasManager* mgr, const char* alias_a, const char* alias_b);

/* The collection the alias points to, or null when it is unknown or an argument is null. The
 * pointer is borrowed from the manager's table: it stays valid only until the next
 * alias_create, alias_update, alias_delete or alias_swap on this manager (a delete of another
 * alias can move this one to another slot) or its destruction. Callers that share a manager
 * between threads cannot know when that is and use alias_get_info, which copies. */
QZ_API const char* alias_resolve(const QZ_AliasManager* mgr, const char* alias_name);

/* Fills *info with copies of both names and the times, taken under one read lock. 0; -1 for a
 * null argument, an unknown alias, or out of memory (then *info is left as it was). The caller
 * releases info->alias_name and info->collection_name with free(). */
QZ_API int alias_get_info(const QZ_AliasManager* mgr, const char* alias_name, QZ_AliasInfo* info);

/* A new array of every alias in slot order, *out_count its length (null and 0 when there are
 * none). 0; -1 for a null argument or out of memory (outputs untouched). Release with
 * alias_free_list. */
QZ_API int alias_list(const QZ_AliasManager* mgr, QZ_AliasInfo** out_list, size_t* out_count);

/* Frees the names of the `count` records and the array; nothing for null. */
QZ_API void alias_free_list(QZ_AliasInfo* list, size_t count);

/* Number of aliases; 0 for null. */
QZ_API size_t alias_count(const QZ_AliasManager* mgr);

/* Writes the alias file to `filepath` atomically: "<filepath>.tmp" is written, synced and renamed
 * over the path, so a failed save leaves any earlier file as it was. 0; -1 for a null argument or
 * when the file cannot be written. */
QZ_API int alias_save(const QZ_AliasManager* mgr, const char* filepath);

/* A new manager from an alias file, each record placed in the first free slot of its probe run
 * with both times as read; bytes after the records are ignored, duplicates are not looked for.
 * Null for a null path, a file that cannot be read, a count above 256, an alias length of 128 or
 * more, a collection length of 256 or more, a length beyond the bytes that remain, a name holding
 * a zero byte, or a short file. Release with alias_manager_destroy. */
QZ_API QZ_AliasManager* alias_load(const char* filepath);

QZ_EXTERN_C_END

#endif
