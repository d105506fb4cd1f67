/* INI file reader: loads a file into memory and answers section/key lookups.
 * Read-only; names are compared without regard to case or surrounding whitespace. */
#ifndef CONF_CONF_H
#define CONF_CONF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Lookups return 1 (found) or 0 (not found) in addition. */
enum {
    CONF_OK = 0,
    CONF_FOUND = 1,
    CONF_NOT_FOUND = 0,
    /* The file begins with a UTF-16 or UTF-32 byte-order mark. */
    CONF_ERR_BYTE_ORDER_MARK = -3,
    /* Out of memory during load or parse. */
    CONF_ERR_NO_MEMORY = -12,
    /* The path (or another required argument) is missing, or the file does not exist. */
    CONF_ERR_INVALID_ARGUMENT = -22,
    /* The file exists but cannot be opened. */
    CONF_ERR_OPEN = -5001,
    /* The stream reported a read error. */
    CONF_ERR_READ = -5002,
    /* The path (links followed) names a directory, FIFO or device rather than a regular file. */
    CONF_ERR_NOT_REGULAR = -5003,
    /* The value is not a valid unsigned 32-bit decimal number. */
    CONF_ERR_NOT_UINT32 = -5022
};

/* Creation flags: the only accepted value. Case-insensitive names, merging of repeated sections
 * and keys and removal of enclosing double quotes are always on. */
enum { CONF_FLAGS_DEFAULT = 0 };

typedef struct ConfFile ConfFile;

/* Pulls the next piece of a line: stores at most capacity bytes and a NUL into buffer; sets
 * lineComplete to 0 when capacity bytes were stored before the line ended, endOfInput to 1 (with
 * an empty buffer) when nothing remained, lineNumber to the lines completed so far. A negative
 * result aborts the parse and becomes its result. */
typedef int (*ConfReadLineFn)(void* context, char* buffer, size_t capacity, int* endOfInput,
                              int* lineComplete, int* lineNumber);

/* Creates an empty handle; NULL when flags is not CONF_FLAGS_DEFAULT or memory is short. */
ConfFile* conf_create(int flags);

/* Frees the handle and everything it holds; NULL is ignored. */
void conf_destroy(ConfFile* file);

/* Parses the regular file at path (bytes, UTF-8 BOM skipped) into file. Returns CONF_OK, or
 * CONF_ERR_INVALID_ARGUMENT (no handle, no path, no such file), CONF_ERR_OPEN,
 * CONF_ERR_NOT_REGULAR (refused without reading or blocking), CONF_ERR_BYTE_ORDER_MARK,
 * CONF_ERR_READ, CONF_ERR_NO_MEMORY, or the negative result of a failed seek. Failures before
 * parsing leave the handle as it was. */
int conf_loadFile(ConfFile* file, const char* path);

/* Discards the handle's contents and parses the lines readLine delivers. Returns CONF_OK, the
 * reader's negative result, CONF_ERR_NO_MEMORY, or CONF_ERR_INVALID_ARGUMENT without a handle or
 * reader. After a failure the entries parsed so far stay, unjoined. */
int conf_parse(ConfFile* file, ConfReadLineFn readLine, void* context);

/* Number of entries in section; 0 when there is no such section. */
int conf_getEntryCount(ConfFile* file, const char* section);

/* 1 and *value set to the value of the entry at 1-based position; 0 and *value untouched when
 * the section is missing or position is outside 1..count. */
int conf_getValueAt(ConfFile* file, const char* section, int position, const char** value);

/* As conf_getValueAt for the key of that entry. */
int conf_getKeyAt(ConfFile* file, const char* section, int position, const char** key);

/* 1 and *value set when section and key exist; 0 and *value set to NULL otherwise. The value
 * stays valid until the handle is destroyed or parsed again. */
int conf_getString(ConfFile* file, const char* section, const char* key, const char** value);

/* 1 and *value set when the value is a decimal number 0..4294967295 (surrounding whitespace and
 * one leading '+' allowed); 0 when section or key is missing or the value is blank;
 * CONF_ERR_NOT_UINT32 when the value is anything else. *value is untouched unless 1. */
int conf_getUInt32(ConfFile* file, const char* section, const char* key, uint32_t* value);

#ifdef __cplusplus
}
#endif

#endif
