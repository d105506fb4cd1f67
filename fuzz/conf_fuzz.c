/* Fuzz target for the INI parser: the input is parsed once through a line-reader callback and
 * once from a file, then every section and key the input names is looked up. Where both readers
 * must agree (no CR, no NUL, no byte-order mark) their results are compared. */
#include "conf/conf.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Each name list keeps at most MAX_NAMES entries, and each name is cut to MAX_NAME_LENGTH bytes. */
enum { MAX_NAMES = 32, MAX_NAME_LENGTH = 512 };

/* Hands the fuzz input to conf_parse. position is the next unread byte, and completed is reported
   as lineNumber. */
typedef struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t position;
    size_t lineLength; /* bytes of the current line handed out by earlier calls */
    int completed;
} MemoryReader;

/* Lines end at LF only; honours the reader contract, so long lines arrive in pieces. */
static int readMemoryLine(void* context, char* buffer, size_t capacity, int* endOfInput,
                          int* lineComplete, int* lineNumber) {
    /* Copies bytes until LF, end of data or a full buffer. The LF itself is consumed but never
       stored, while CR and NUL bytes pass into the line unchanged. */
    MemoryReader* reader = context;
    size_t stored = 0;
    *endOfInput = 0;
    *lineComplete = 0;
    for (;;) {
        if (reader->position == reader->size) {
            /* A last line without LF still counts as complete if any of its bytes went out, now or
               in earlier pieces. For "a=1" the first call returns it complete, and the next call
               sees nothing pending and sets endOfInput. */
            if (stored > 0 || reader->lineLength > 0) {
                *lineComplete = 1;
            } else {
                *endOfInput = 1;
            }
            break;
        }
        char c = (char)reader->data[reader->position];
        if (c == '\n') {
            reader->position++;
            *lineComplete = 1;
            break;
        }
        /* This test comes after the LF test, so a line of exactly capacity bytes followed by LF
           arrives whole in one piece. */
        if (stored == capacity) {
            break;
        }
        buffer[stored++] = c;
        reader->position++;
    }
    /* Writes at most buffer[capacity], the NUL slot the reader contract provides. */
    buffer[stored] = '\0';
    if (*lineComplete) {
        reader->completed++;
        reader->lineLength = 0;
    } else {
        /* A split line's bytes are remembered so that reaching end of data later still completes
           the line. */
        reader->lineLength += stored;
    }
    *lineNumber = reader->completed;
    return 0;
}

typedef struct Names {
    char* items[MAX_NAMES];
    int count;
} Names;

/* Silently drops names beyond MAX_NAMES or when malloc fails. */
static void addName(Names* names, const uint8_t* text, size_t length) {
    if (names->count == MAX_NAMES) {
        return;
    }
    if (length > MAX_NAME_LENGTH) {
        length = MAX_NAME_LENGTH;
    }
    char* name = malloc(length + 1);
    if (name == NULL) {
        return;
    }
    memcpy(name, text, length);
    name[length] = '\0';
    names->items[names->count++] = name;
}

static void freeNames(Names* names) {
    for (int i = 0; i < names->count; i++) {
        free(names->items[i]);
    }
}

/* Section candidates are the texts inside [...], key candidates the texts before '='. */
static void collectNames(const uint8_t* data, size_t size, Names* sections, Names* keys) {
    /* Lines end at LF, CR or NUL, so "a=1\r\n" gives "a=1" and then an empty line. */
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n' && data[end] != '\r' && data[end] != '\0') {
            end++;
        }
        const uint8_t* line = data + start;
        size_t length = end - start;
        const uint8_t* open = memchr(line, '[', length);
        if (open != NULL) {
            /* Without a ']' the name runs to the line end. "x[ab]=c" yields section "ab" and key
               "x[ab]". */
            const uint8_t* close = memchr(open, ']', length - (size_t)(open - line));
            size_t nameLength =
                close != NULL ? (size_t)(close - open - 1) : length - (size_t)(open - line) - 1;
            addName(sections, open + 1, nameLength);
        }
        const uint8_t* equals = memchr(line, '=', length);
        if (equals != NULL) {
            /* The key keeps any whitespace before '=', which exercises the trimming done by the
               lookups. */
            addName(keys, line, (size_t)(equals - line));
        }
        start = end + 1;
    }
    /* These names are tried on every input, including the empty section name. */
    static const char* const fixed[] = {"S", "Paths", "Services", "Shared", ""};
    for (size_t i = 0; i < sizeof fixed / sizeof fixed[0]; i++) {
        addName(sections, (const uint8_t*)fixed[i], strlen(fixed[i]));
    }
}

static void check(int condition) {
    if (!condition) {
        abort();
    }
}

/* Checks the lookup contracts for each candidate section. Positions 0 and count+1 are refused and
   leave value untouched, each in-range position yields a value, and getUInt32 may only return 1
   when getString finds the key, leaving number at 7 otherwise. */
static void walk(ConfFile* file, const Names* sections, const Names* keys) {
    for (int s = 0; s < sections->count; s++) {
        const char* section = sections->items[s];
        int count = conf_getEntryCount(file, section);
        check(count >= 0);
        const char* value = "untouched";
        check(conf_getValueAt(file, section, 0, &value) == 0);
        check(conf_getValueAt(file, section, count + 1, &value) == 0);
        check(strcmp(value, "untouched") == 0);
        for (int position = 1; position <= count; position++) {
            check(conf_getValueAt(file, section, position, &value) == 1);
            /* strlen reads each value through to its terminator. */
            check(value != NULL && strlen(value) < SIZE_MAX);
        }
        for (int k = 0; k < keys->count; k++) {
            const char* found = NULL;
            int result = conf_getString(file, section, keys->items[k], &found);
            check((result == 1) == (found != NULL));
            uint32_t number = 7;
            int parsed = conf_getUInt32(file, section, keys->items[k], &number);
            check(parsed == 1 || parsed == 0 || parsed == CONF_ERR_NOT_UINT32);
            /* A missing section or key gives 0 from getUInt32 too; a value that is found may still
               give 0 when it is blank. */
            check(result == 1 || parsed == 0);
            check(parsed == 1 || number == 7);
        }
    }
}

/* Compares entry counts and values position by position for the candidate sections only, returning
   0 at the first difference. */
static int sameContents(ConfFile* a, ConfFile* b, const Names* sections) {
    for (int s = 0; s < sections->count; s++) {
        const char* section = sections->items[s];
        int count = conf_getEntryCount(a, section);
        if (count != conf_getEntryCount(b, section)) {
            return 0;
        }
        for (int position = 1; position <= count; position++) {
            const char* x = NULL;
            const char* y = NULL;
            conf_getValueAt(a, section, position, &x);
            conf_getValueAt(b, section, position, &y);
            if (strcmp(x, y) != 0) {
                return 0;
            }
        }
    }
    return 1;
}

/* Builds the path once per process and keeps it in the static buffer; the process id keeps
   separate processes apart. */
static const char* scratchPath(void) {
    static char path[4096];
    if (path[0] == '\0') {
        const char* dir = getenv("TMPDIR");
        snprintf(path, sizeof path, "%s/conf_fuzz.%ld.ini", dir != NULL ? dir : "/tmp",
                 (long)getpid());
    }
    return path;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* Zero-initialised so that freeNames sees a valid count. */
    Names sections = {{0}, 0};
    Names keys = {{0}, 0};
    collectNames(data, size, &sections, &keys);

    ConfFile* parsed = conf_create(CONF_FLAGS_DEFAULT);
    ConfFile* loaded = conf_create(CONF_FLAGS_DEFAULT);
    check(parsed != NULL && loaded != NULL);

    MemoryReader reader = {data, size, 0, 0, 0};
    /* Parsing from memory must succeed on any bytes. */
    check(conf_parse(parsed, readMemoryLine, &reader) == CONF_OK);
    walk(parsed, &sections, &keys);

    const char* path = scratchPath();
    FILE* out = fopen(path, "wb");
    check(out != NULL);
    check(fwrite(data, 1, size, out) == size);
    check(fclose(out) == 0);
    int loadResult = conf_loadFile(loaded, path);
    /* The loaded handle holds its own copy of the contents, so the file can be removed at once. */
    unlink(path);
    /* The file exists and is regular, so only the byte-order-mark refusal may occur. */
    check(loadResult == CONF_OK || loadResult == CONF_ERR_BYTE_ORDER_MARK);
    walk(loaded, &sections, &keys);

    /* The two readers differ on CR, NUL and a leading mark, so only inputs without these are
       compared. An input shorter than 2 bytes counts as plain even when it starts with 0xEF. */
    int plain = memchr(data, '\r', size) == NULL && memchr(data, '\0', size) == NULL &&
                (size < 2 || (data[0] != 0xEF && data[0] != 0xFE && data[0] != 0xFF));
    if (plain) {
        check(loadResult == CONF_OK);
        check(sameContents(parsed, loaded, &sections));
    }

    conf_destroy(parsed);
    conf_destroy(loaded);
    freeNames(&sections);
    freeNames(&keys);
    return 0;
}
