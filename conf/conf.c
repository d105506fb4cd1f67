/* open, fstat, fcntl and fdopen are POSIX; the fuzz build compiles this file as strict C11. */
#define _POSIX_C_SOURCE 200809L

#include "conf/conf.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctype.h>

enum {
    CHUNK_SIZE = 2084,
    LINE_BUFFER_SIZE = 256,
    NO_TERMINATOR = -1,
};

#define NO_SECTION ((size_t)-1)
#define NO_POSITION ((size_t)-1)

/* A section or key name with the hash of its folded, trimmed form (see hashName). */
typedef struct ConfName {
    char* text;
    size_t hash;
} ConfName;

/* Linear-probing table over an array whose elements begin with a ConfName: each used slot holds
 * an element's position + 1, 0 marks a free slot. Positions go in in ascending order, so names of
 * one hash lie in probe order by position and a lookup finds the first match, as a walk would.
 * Without slots (capacity 0) lookups walk the array. */
typedef struct NameIndex {
    size_t* slots;
    size_t capacity; /* 0 or a power of two, at least twice the names held */
} NameIndex;

typedef struct ConfEntry {
    ConfName key;
    char* value;
} ConfEntry;

typedef struct ConfSection {
    ConfName name;
    ConfEntry* entries;
    size_t count;
    size_t capacity;
    NameIndex index;
} ConfSection;

struct ConfFile {
    ConfSection* sections;
    size_t count;
    size_t capacity;
    NameIndex index;
    /* Index of the section found by the most recent lookup; NO_SECTION when none. */
    size_t lastFound;
};

/* Reads up to size bytes; 0 bytes read means end of input. Returns 0 or CONF_ERR_READ. */
typedef int (*ConfReadChunkFn)(void* context, size_t size, size_t* bytesRead, char* buffer);

static int isBlank(char c) {
    return isspace((unsigned char)c);
}

static int isDigit(char c) {
    return c >= '0' && c <= '9';
}

static char* copyBytes(const char* text, size_t length) {
    char* copy = malloc(length + 1);
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* Grows *array so that it holds at least one more element than count. */
static int reserveOneMore(void** array, size_t* capacity, size_t count, size_t elementSize) {
    if (count < *capacity) {
        return CONF_OK;
    }
    size_t newCapacity = *capacity == 0 ? 4 : *capacity * 2;
    if (newCapacity < *capacity || newCapacity > SIZE_MAX / elementSize) {
        return CONF_ERR_NO_MEMORY;
    }
    void* grown = realloc(*array, newCapacity * elementSize);
    if (grown == NULL) {
        return CONF_ERR_NO_MEMORY;
    }
    *array = grown;
    *capacity = newCapacity;
    return CONF_OK;
}

/* Names match ignoring case and leading/trailing whitespace; inner whitespace must match. */
static int namesEqual(const char* a, const char* b) {
    while (isBlank(*a)) {
        a++;
    }
    while (isBlank(*b)) {
        b++;
    }
    while (*a != '\0' && *b != '\0') {
        if (toupper((unsigned char)*a) != toupper((unsigned char)*b)) {
            return 0;
        }
        a++;
        b++;
    }
    for (const char* rest = *a != '\0' ? a : b; *rest != '\0'; rest++) {
        if (!isBlank(*rest)) {
            return 0;
        }
    }
    return 1;
}

/* FNV-1a over the name as namesEqual sees it: outer whitespace dropped, each byte upper-cased.
 * Names that namesEqual matches hash alike as long as the locale's ctype stays the same between
 * loading and lookups. */
static size_t hashName(const char* name) {
    while (isBlank(*name)) {
        name++;
    }
    size_t length = strlen(name);
    while (length > 0 && isBlank(name[length - 1])) {
        length--;
    }
    uint64_t hash = 14695981039346656037u;
    for (size_t i = 0; i < length; i++) {
        hash ^= (unsigned char)toupper((unsigned char)name[i]);
        hash *= 1099511628211u;
    }
    return (size_t)hash;
}

static const ConfName* nameAt(const void* items, size_t stride, size_t position) {
    return (const ConfName*)((const char*)items + position * stride);
}

/* Position of the first element named name among count, or NO_POSITION. */
static size_t indexFind(const NameIndex* index, const void* items, size_t stride, size_t count,
                        const char* name, size_t hash) {
    if (index->capacity == 0) {
        for (size_t i = 0; i < count; i++) {
            if (namesEqual(nameAt(items, stride, i)->text, name)) {
                return i;
            }
        }
        return NO_POSITION;
    }
    size_t mask = index->capacity - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        size_t stored = index->slots[slot];
        if (stored == 0) {
            return NO_POSITION;
        }
        const ConfName* candidate = nameAt(items, stride, stored - 1);
        if (candidate->hash == hash && namesEqual(candidate->text, name)) {
            return stored - 1;
        }
    }
}

/* Records position under hash; the caller made sure of a free slot. */
static void indexAdd(NameIndex* index, size_t hash, size_t position) {
    size_t mask = index->capacity - 1;
    size_t slot = hash & mask;
    while (index->slots[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    index->slots[slot] = position + 1;
}

static void indexFree(NameIndex* index) {
    free(index->slots);
    index->slots = NULL;
    index->capacity = 0;
}

/* Rebuilds index over the first count elements in a table with room for at least `room` names.
 * On failure the old index stays. */
static int indexBuild(NameIndex* index, const void* items, size_t stride, size_t count,
                      size_t room) {
    size_t capacity = 16;
    while (capacity / 2 < room) {
        if (capacity > SIZE_MAX / 2 / sizeof(size_t)) {
            return CONF_ERR_NO_MEMORY;
        }
        capacity *= 2;
    }
    size_t* slots = calloc(capacity, sizeof(size_t));
    if (slots == NULL) {
        return CONF_ERR_NO_MEMORY;
    }
    indexFree(index);
    index->slots = slots;
    index->capacity = capacity;
    for (size_t i = 0; i < count; i++) {
        indexAdd(index, nameAt(items, stride, i)->hash, i);
    }
    return CONF_OK;
}

/* Makes room in index for one more name after the count it holds, growing it by doubling. */
static int indexReserveOneMore(NameIndex* index, const void* items, size_t stride, size_t count) {
    if (count < index->capacity / 2) {
        return CONF_OK;
    }
    size_t room = count < SIZE_MAX / 2 ? count * 2 + 1 : count;
    return indexBuild(index, items, stride, count, room);
}

static void freeSection(ConfSection* section) {
    for (size_t i = 0; i < section->count; i++) {
        free(section->entries[i].key.text);
        free(section->entries[i].value);
    }
    free(section->entries);
    free(section->name.text);
    indexFree(&section->index);
}

static void clearSections(ConfFile* file) {
    for (size_t i = 0; i < file->count; i++) {
        freeSection(&file->sections[i]);
    }
    free(file->sections);
    file->sections = NULL;
    file->count = 0;
    file->capacity = 0;
    file->lastFound = NO_SECTION;
    indexFree(&file->index);
}

static size_t findSectionIndexHashed(ConfFile* file, const char* name, size_t hash) {
    if (file->lastFound < file->count &&
        namesEqual(file->sections[file->lastFound].name.text, name)) {
        return file->lastFound;
    }
    size_t found =
        indexFind(&file->index, file->sections, sizeof(ConfSection), file->count, name, hash);
    if (found != NO_POSITION) {
        file->lastFound = found;
        return found;
    }
    return NO_SECTION;
}

static ConfSection* findSection(ConfFile* file, const char* name) {
    if (file == NULL || name == NULL) {
        return NULL;
    }
    size_t index = findSectionIndexHashed(file, name, hashName(name));
    return index == NO_SECTION ? NULL : &file->sections[index];
}

static ConfEntry* findEntryHashed(ConfSection* section, const char* key, size_t hash) {
    size_t found =
        indexFind(&section->index, section->entries, sizeof(ConfEntry), section->count, key, hash);
    return found == NO_POSITION ? NULL : &section->entries[found];
}

static ConfEntry* findEntry(ConfSection* section, const char* key) {
    if (section == NULL || key == NULL) {
        return NULL;
    }
    return findEntryHashed(section, key, hashName(key));
}

/* Removes one pair of enclosing double quotes; a lone opening quote stays. */
static void removeQuotes(char* value) {
    size_t length = strlen(value);
    if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
        memmove(value, value + 1, length - 2);
        value[length - 2] = '\0';
    }
}

/* "[name] anything": opens or continues section name; malformed headers are ignored. */
static int parseSectionHeader(ConfFile* file, const char* text, size_t* current) {
    while (isBlank(*text)) {
        text++;
    }
    const char* close = strchr(text, ']');
    if (close == NULL) {
        return CONF_OK;
    }
    const char* end = close;
    while (end > text && isBlank(end[-1])) {
        end--;
    }
    if (end == text) {
        return CONF_OK;
    }
    char* name = copyBytes(text, (size_t)(end - text));
    if (name == NULL) {
        return CONF_ERR_NO_MEMORY;
    }
    size_t hash = hashName(name);
    size_t existing = findSectionIndexHashed(file, name, hash);
    if (existing != NO_SECTION) {
        free(name);
        *current = existing;
        return CONF_OK;
    }
    void* sections = file->sections;
    if (reserveOneMore(&sections, &file->capacity, file->count, sizeof(ConfSection)) != CONF_OK) {
        free(name);
        return CONF_ERR_NO_MEMORY;
    }
    file->sections = sections;
    if (indexReserveOneMore(&file->index, file->sections, sizeof(ConfSection), file->count) !=
        CONF_OK) {
        free(name);
        return CONF_ERR_NO_MEMORY;
    }
    ConfSection* section = &file->sections[file->count];
    section->name.text = name;
    section->name.hash = hash;
    section->entries = NULL;
    section->count = 0;
    section->capacity = 0;
    section->index.slots = NULL;
    section->index.capacity = 0;
    indexAdd(&file->index, hash, file->count);
    *current = file->count++;
    return CONF_OK;
}

/* "key = value": a repeated key keeps its place and takes the new value. */
static int parseEntry(ConfFile* file, const char* text, const char* equals, size_t current) {
    const char* keyEnd = equals;
    while (keyEnd > text && isBlank(keyEnd[-1])) {
        keyEnd--;
    }
    const char* valueStart = equals + 1;
    while (isBlank(*valueStart)) {
        valueStart++;
    }
    const char* valueEnd = valueStart + strlen(valueStart);
    while (valueEnd > valueStart && isBlank(valueEnd[-1])) {
        valueEnd--;
    }
    if (keyEnd == text || valueEnd == valueStart || current == NO_SECTION) {
        return CONF_OK;
    }
    char* value = copyBytes(valueStart, (size_t)(valueEnd - valueStart));
    char* key = copyBytes(text, (size_t)(keyEnd - text));
    if (value == NULL || key == NULL) {
        free(value);
        free(key);
        return CONF_ERR_NO_MEMORY;
    }
    removeQuotes(value);
    ConfSection* section = &file->sections[current];
    size_t hash = hashName(key);
    ConfEntry* entry = findEntryHashed(section, key, hash);
    if (entry != NULL) {
        free(key);
        free(entry->value);
        entry->value = value;
        return CONF_OK;
    }
    void* entries = section->entries;
    int reserved = reserveOneMore(&entries, &section->capacity, section->count, sizeof(ConfEntry));
    if (reserved == CONF_OK) {
        section->entries = entries;
        reserved = indexReserveOneMore(&section->index, section->entries, sizeof(ConfEntry),
                                       section->count);
    }
    if (reserved != CONF_OK) {
        free(value);
        free(key);
        return CONF_ERR_NO_MEMORY;
    }
    section->entries[section->count].key.text = key;
    section->entries[section->count].key.hash = hash;
    section->entries[section->count].value = value;
    indexAdd(&section->index, hash, section->count);
    section->count++;
    return CONF_OK;
}

static int parseLine(ConfFile* file, char* line, size_t* current) {
    while (isBlank(*line)) {
        line++;
    }
    if (*line == ';') {
        return CONF_OK;
    }
    if (*line == '[') {
        return parseSectionHeader(file, line + 1, current);
    }
    /* '#' starts no comment: "# a=b" is the entry "# a". */
    const char* equals = strchr(line, '=');
    if (equals == NULL) {
        return CONF_OK;
    }
    return parseEntry(file, line, equals, *current);
}

/* A numbered line has a key "<base> Line<digits>"; its base runs up to the first " Line". */
static int isNumberedLine(const char* key, long* number, size_t* baseLength) {
    static const char marker[] = " Line";
    const size_t markerLength = sizeof marker - 1;
    const char* first = strstr(key, marker);
    for (const char* found = first; found != NULL; found = strstr(found + 1, marker)) {
        const char* digits = found + markerLength;
        const char* end = digits;
        while (isDigit(*end)) {
            end++;
        }
        if (end == digits || *end != '\0') {
            continue;
        }
        errno = 0;
        long value = strtol(digits, NULL, 10);
        if (errno == ERANGE) {
            return 0;
        }
        *number = value;
        *baseLength = (size_t)(first - key);
        return 1;
    }
    return 0;
}

/* Replaces each run "X Line1", "Y Line<n != 1>", ... by one entry "X" with the values joined. */
static int joinRuns(ConfSection* section, int* changed) {
    size_t out = 0;
    size_t i = 0;
    while (i < section->count) {
        long number = 0;
        size_t baseLength = 0;
        ConfEntry* first = &section->entries[i];
        if (!isNumberedLine(first->key.text, &number, &baseLength) || number != 1) {
            section->entries[out++] = section->entries[i++];
            continue;
        }
        size_t end = i + 1;
        size_t total = strlen(first->value);
        for (; end < section->count; end++) {
            long next = 0;
            size_t unused = 0;
            if (!isNumberedLine(section->entries[end].key.text, &next, &unused) || next == 1) {
                break;
            }
            total += strlen(section->entries[end].value);
        }
        *changed = 1;
        char* key = copyBytes(first->key.text, baseLength);
        char* value = malloc(total + 1);
        if (key == NULL || value == NULL) {
            free(key);
            free(value);
            /* Close the gap left by earlier runs so that the section stays consistent. */
            memmove(&section->entries[out], &section->entries[i],
                    (section->count - i) * sizeof(ConfEntry));
            section->count = out + (section->count - i);
            return CONF_ERR_NO_MEMORY;
        }
        size_t length = 0;
        for (size_t k = i; k < end; k++) {
            size_t part = strlen(section->entries[k].value);
            memcpy(value + length, section->entries[k].value, part);
            length += part;
            free(section->entries[k].key.text);
            free(section->entries[k].value);
        }
        value[length] = '\0';
        section->entries[out].key.text = key;
        section->entries[out].key.hash = hashName(key);
        section->entries[out].value = value;
        out++;
        i = end;
    }
    section->count = out;
    return CONF_OK;
}

/* Joins the section's runs; entries that moved or were renamed are indexed anew, or found by a
 * walk when memory for the index is short. */
static int joinSection(ConfSection* section) {
    int changed = 0;
    int result = joinRuns(section, &changed);
    if (changed && indexBuild(&section->index, section->entries, sizeof(ConfEntry), section->count,
                              section->count) != CONF_OK) {
        indexFree(&section->index);
    }
    return result;
}

static int joinNumberedEntries(ConfFile* file) {
    for (size_t i = 0; i < file->count; i++) {
        int result = joinSection(&file->sections[i]);
        if (result != CONF_OK) {
            return result;
        }
    }
    return CONF_OK;
}

/* Reads one whole line into *buffer, doubling it while the reader reports the line unfinished. */
static int readWholeLine(ConfReadLineFn readLine, void* context, char** buffer, size_t* size,
                         int* endOfInput) {
    size_t length = 0;
    (*buffer)[0] = '\0';
    for (;;) {
        int lineComplete = 0;
        int lineNumber = 0;
        *endOfInput = 0;
        int result = readLine(context, *buffer + length, *size - 1 - length, endOfInput,
                              &lineComplete, &lineNumber);
        /* A reader that overlooks the terminator must not make us read past the buffer. */
        (*buffer)[*size - 1] = '\0';
        if (result < 0) {
            return result;
        }
        length += strlen(*buffer + length);
        if (lineComplete || *endOfInput) {
            return CONF_OK;
        }
        if (*size > SIZE_MAX / 2) {
            return CONF_ERR_NO_MEMORY;
        }
        char* grown = realloc(*buffer, *size * 2);
        if (grown == NULL) {
            return CONF_ERR_NO_MEMORY;
        }
        *buffer = grown;
        *size *= 2;
    }
}

ConfFile* conf_create(int flags) {
    if (flags != CONF_FLAGS_DEFAULT) {
        return NULL;
    }
    ConfFile* file = calloc(1, sizeof(ConfFile));
    if (file != NULL) {
        file->lastFound = NO_SECTION;
    }
    return file;
}

void conf_destroy(ConfFile* file) {
    if (file != NULL) {
        clearSections(file);
        free(file);
    }
}

int conf_parse(ConfFile* file, ConfReadLineFn readLine, void* context) {
    if (file == NULL || readLine == NULL) {
        return CONF_ERR_INVALID_ARGUMENT;
    }
    clearSections(file);
    size_t size = LINE_BUFFER_SIZE;
    char* line = malloc(size);
    if (line == NULL) {
        return CONF_ERR_NO_MEMORY;
    }
    size_t current = NO_SECTION;
    int result = CONF_OK;
    for (;;) {
        int endOfInput = 0;
        result = readWholeLine(readLine, context, &line, &size, &endOfInput);
        if (result < 0) {
            break;
        }
        /* Text that a reader hands over together with end-of-input is still the last line. */
        if (line[0] != '\0') {
            result = parseLine(file, line, &current);
            if (result < 0) {
                break;
            }
        }
        if (endOfInput) {
            result = joinNumberedEntries(file);
            break;
        }
    }
    free(line);
    return result;
}

typedef struct FileLineReader {
    ConfReadChunkFn readChunk;
    void* chunkContext;
    char* chunk;
    size_t position;
    size_t remaining;
    int linesCompleted;
    /* Bytes of the current line handed out by earlier calls. */
    size_t lineLength;
    /* The byte that would pair with the previous line's terminator (CR LF, LF CR). */
    int pairPartner;
} FileLineReader;

/* The count saturates rather than overflow on files of more than INT_MAX lines. */
static void countLine(FileLineReader* reader) {
    if (reader->linesCompleted < INT_MAX) {
        reader->linesCompleted++;
    }
    reader->lineLength = 0;
}

static int readFileLine(void* context, char* buffer, size_t capacity, int* endOfInput,
                        int* lineComplete, int* lineNumber) {
    FileLineReader* reader = context;
    size_t stored = 0;
    int result = CONF_OK;
    *endOfInput = 0;
    *lineComplete = 0;
    for (;;) {
        if (reader->remaining == 0) {
            size_t got = 0;
            result = reader->readChunk(reader->chunkContext, CHUNK_SIZE, &got, reader->chunk);
            if (result < 0) {
                break;
            }
            if (got == 0) {
                if (stored > 0 || reader->lineLength > 0) {
                    *lineComplete = 1;
                    countLine(reader);
                } else {
                    *endOfInput = 1;
                }
                break;
            }
            reader->position = 0;
            reader->remaining = got;
        }
        char c = reader->chunk[reader->position];
        int partner = reader->pairPartner;
        reader->pairPartner = NO_TERMINATOR;
        if (partner != NO_TERMINATOR && c == partner) {
            reader->position++;
            reader->remaining--;
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\0') {
            reader->position++;
            reader->remaining--;
            reader->pairPartner = c == '\n' ? '\r' : c == '\r' ? '\n' : NO_TERMINATOR;
            *lineComplete = 1;
            countLine(reader);
            break;
        }
        if (stored == capacity) {
            reader->lineLength += stored;
            break;
        }
        buffer[stored++] = c;
        reader->position++;
        reader->remaining--;
    }
    buffer[stored] = '\0';
    *lineNumber = reader->linesCompleted;
    return result;
}

/* Fills buffer as far as the stream allows; a signal interrupting the read is not an error. */
static int readStreamChunk(void* context, size_t size, size_t* bytesRead, char* buffer) {
    FILE* stream = context;
    size_t total = 0;
    while (total < size) {
        errno = 0;
        total += fread(buffer + total, 1, size - total, stream);
        if (ferror(stream)) {
            if (errno != EINTR) {
                *bytesRead = total;
                return CONF_ERR_READ;
            }
            clearerr(stream);
        } else if (feof(stream)) {
            break;
        }
    }
    *bytesRead = total;
    return CONF_OK;
}

static int checkByteOrderMark(const unsigned char* head, size_t length, long* start) {
    static const unsigned char utf32le[] = {0xFF, 0xFE, 0x00, 0x00};
    static const unsigned char utf32be[] = {0x00, 0x00, 0xFE, 0xFF};
    static const unsigned char utf8[] = {0xEF, 0xBB, 0xBF};
    *start = 0;
    if (length >= 4 && (memcmp(head, utf32le, 4) == 0 || memcmp(head, utf32be, 4) == 0)) {
        return CONF_ERR_BYTE_ORDER_MARK;
    }
    if (length >= 3 && memcmp(head, utf8, 3) == 0) {
        *start = 3;
    }
    if (length >= 2 &&
        ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
        return CONF_ERR_BYTE_ORDER_MARK;
    }
    return CONF_OK;
}

/* Opens path for reading only if it is a regular file: a FIFO would block the load for ever and
 * a device such as /dev/zero would never end. Sets *stream or returns a negative result. */
static int openRegularFile(const char* path, FILE** stream) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat status;
    if (fd < 0) {
        return stat(path, &status) != 0 ? CONF_ERR_INVALID_ARGUMENT : CONF_ERR_OPEN;
    }
    int result = CONF_OK;
    int flags = 0;
    if (fstat(fd, &status) != 0) {
        result = CONF_ERR_OPEN;
    } else if (!S_ISREG(status.st_mode)) {
        result = CONF_ERR_NOT_REGULAR;
    } else if ((flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        /* O_NONBLOCK only guarded the open; reads of a regular file must not see EAGAIN. */
        result = CONF_ERR_OPEN;
    } else if ((*stream = fdopen(fd, "rb")) == NULL) {
        result = errno == ENOMEM ? CONF_ERR_NO_MEMORY : CONF_ERR_OPEN;
    }
    if (result != CONF_OK) {
        close(fd);
    }
    return result;
}

int conf_loadFile(ConfFile* file, const char* path) {
    if (file == NULL || path == NULL) {
        return CONF_ERR_INVALID_ARGUMENT;
    }
    FILE* stream = NULL;
    int opened = openRegularFile(path, &stream);
    if (opened != CONF_OK) {
        return opened;
    }
    unsigned char head[4];
    size_t headLength = 0;
    long start = 0;
    /* A stream that fails already here is refused before the handle is touched. */
    int result = readStreamChunk(stream, sizeof head, &headLength, (char*)head);
    if (result == CONF_OK) {
        result = checkByteOrderMark(head, headLength, &start);
    }
    if (result == CONF_OK) {
        result = fseek(stream, start, SEEK_SET);
    }
    if (result == CONF_OK) {
        FileLineReader reader = {readStreamChunk, stream, malloc(CHUNK_SIZE), 0, 0, 0, 0,
                                 NO_TERMINATOR};
        result =
            reader.chunk == NULL ? CONF_ERR_NO_MEMORY : conf_parse(file, readFileLine, &reader);
        free(reader.chunk);
    }
    fclose(stream);
    return result;
}

int conf_getEntryCount(ConfFile* file, const char* section) {
    ConfSection* found = findSection(file, section);
    if (found == NULL) {
        return 0;
    }
    return found->count > (size_t)INT_MAX ? INT_MAX : (int)found->count;
}

int conf_getValueAt(ConfFile* file, const char* section, int position, const char** value) {
    ConfSection* found = findSection(file, section);
    if (found == NULL || position < 1 || (size_t)position > found->count) {
        return CONF_NOT_FOUND;
    }
    if (value != NULL) {
        *value = found->entries[position - 1].value;
    }
    return CONF_FOUND;
}

int conf_getString(ConfFile* file, const char* section, const char* key, const char** value) {
    ConfEntry* entry = findEntry(findSection(file, section), key);
    if (value != NULL) {
        *value = entry != NULL ? entry->value : NULL;
    }
    return entry != NULL ? CONF_FOUND : CONF_NOT_FOUND;
}

/* Decimal 0..4294967295 with optional surrounding whitespace and one '+' (a '-' never passes). */
static int parseUInt32(const char* text, uint32_t* value) {
    while (isBlank(*text)) {
        text++;
    }
    if (*text == '\0') {
        return CONF_NOT_FOUND;
    }
    int negative = 0;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
    }
    if (!isDigit(*text)) {
        return CONF_ERR_NOT_UINT32;
    }
    uint64_t number = 0;
    for (; isDigit(*text); text++) {
        unsigned digit = (unsigned)(*text - '0');
        if (number > 429496729u || (number == 429496729u && digit > 5)) {
            return CONF_ERR_NOT_UINT32;
        }
        number = number * 10 + digit;
    }
    while (isBlank(*text)) {
        text++;
    }
    if (*text != '\0' || negative) {
        return CONF_ERR_NOT_UINT32;
    }
    *value = (uint32_t)number;
    return CONF_FOUND;
}

int conf_getUInt32(ConfFile* file, const char* section, const char* key, uint32_t* value) {
    ConfEntry* entry = findEntry(findSection(file, section), key);
    if (entry == NULL) {
        return CONF_NOT_FOUND;
    }
    uint32_t number = 0;
    int result = parseUInt32(entry->value, &number);
    if (result == CONF_FOUND && value != NULL) {
        *value = number;
    }
    return result;
}

int conf_getKeyAt(ConfFile* file, const char* section, int position, const char** key) {
    ConfSection* found = findSection(file, section);
    if (found == NULL || position < 1 || (size_t)position > found->count) {
        return CONF_NOT_FOUND;
    }
    if (key != NULL) {
        *key = found->entries[position - 1].key.text;
    }
    return CONF_FOUND;
}
