// The replacement of a file in steps on MS-DOS, and its recovery after a
// power cut.  It holds the names of a replacement's files, the record that
// proves them the tool's own, orders replacements and tells how far one
// got, the steps themselves, and what a later run does with what a
// cut-off one left.  It calls only the functions of platform.h and the
// DOS services of dos_files.h; it keeps no file open between its calls.
#include "dos_replacement.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "dos_files.h"

namespace platform {
namespace replacement {
namespace {

using namespace dos;

// A replacement's files lie beside the target, each named by what it
// holds and by the replacement's number n as its extension: VANTNEW.n the
// new content, VANTOLD.n the original while the new content takes its
// name, VANTREC.n the record.
enum Part { RESULT, ORIGINAL, RECORD };
const char *const PARTS[] = {"VANTNEW.", "VANTOLD.", "VANTREC."};
constexpr unsigned NEW = 1u << RESULT, OLD = 1u << ORIGINAL,
                   REC = 1u << RECORD;

char capital(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The number n of `name` when that is the part's name with n as its
// extension, in any case, in one to three digits as the tool writes them
// (no leading zero); -1 when it is not.
int number_in(const char *name, Part part) {
    for (const char *prefix = PARTS[part]; *prefix != '\0';)
        if (capital(*name++) != *prefix++)
            return -1;
    int number = 0, digits = 0;
    for (const char *d = name; *d >= '0' && *d <= '9'; ++d, ++digits)
        number = number * 10 + (*d - '0');
    bool written = digits > 0 && digits <= 3 && name[digits] == '\0' &&
                   (name[0] != '0' || digits == 1);
    return written ? number : -1;
}

// The path of part `part` of replacement `number` in `directory`, in a
// buffer of that part's own, so that one replacement's three paths can be
// at hand together.  A path on the command line has at most 126 bytes; a
// longer one would name no file (":" is no name DOS takes).
constexpr std::size_t PATH_ROOM = 140;
char part_paths[3][PATH_ROOM];

const char *part_path(const Directory &directory, Part part, int number) {
    char *path = part_paths[part];
    std::size_t length = directory.path.size();
    if (length > PATH_ROOM - 14)
        return ":";
    std::memcpy(path, directory.path.data(), length);
    if (length > 0 && !is_separator(path[length - 1]))
        path[length++] = '\\';
    for (const char *p = PARTS[part]; *p != '\0';)
        path[length++] = *p++;
    for (int unit = number >= 100 ? 100 : number >= 10 ? 10 : 1; unit > 0;
         unit /= 10)
        path[length++] = static_cast<char>('0' + number / unit % 10);
    path[length] = '\0';
    return path;
}

// Which of replacement `number`'s files are in `directory`: bit 1 << part
// for each; `taken` has a bit for any name, a directory's too.
int present(const Directory &directory, int number, unsigned &parts,
            unsigned *taken = nullptr) {
    parts = 0;
    for (Part part : {RESULT, ORIGINAL, RECORD}) {
        bool exists = false;
        unsigned attributes = 0;
        if (int error = look_up(part_path(directory, part, number), exists,
                                attributes))
            return error;
        if (exists && !(attributes & DIRECTORY))
            parts |= 1u << part;
        if (exists && taken != nullptr)
            *taken |= 1u << part;
    }
    return 0;
}

// The record of replacement n is made, empty, before its new content
// exists, and so proves that content the tool's own.  Once the new
// content is complete and on the disk, the record is written:
//
//   VANTREL 12
//   MSG.TXT 1234 1490033921 1100 1490033925
//
// where 12 orders it: one more than any other record in the directory
// has, so that of two replacements of one target the newer is known; then
// the target's own name, and the size and time DOS keeps of the original
// and of the new content, by which the target's name shows which it holds.
// A record for a file set aside under the name of new content has instead
// "<" and the name that file had on its second line, and is written in
// full before the file is renamed.  Every line ends in CR LF.  A record
// that ends before the end of its second line is unfinished: its
// replacement renamed nothing.  A VANTREC.n that is neither a record nor the start of
// one is not the tool's, and nothing of its number is ever touched.
const char MARK[] = "VANTREL ";
constexpr std::size_t RECORD_ROOM = 100;

struct Record {
    bool ours = false, finished = false, aside = false;
    unsigned long order = 0;
    char name[13] = "";
    // The original's size and time, then the new content's.
    unsigned long facts[4] = {};
};

// Copies the name from `start` to `end` into the record; false when it is
// no 8.3 name.
bool name_from(const char *start, const char *end, Record &record) {
    if (end - start < 1 || end - start > 12)
        return false;
    std::memcpy(record.name, start, end - start);
    record.name[end - start] = '\0';
    return true;
}

// Writes `number` in decimal at `to`; returns the end.
char *decimal(char *to, unsigned long number) {
    char digits[12];
    int count = 0;
    do
        digits[count++] = static_cast<char>('0' + number % 10);
    while ((number /= 10) != 0);
    while (count > 0)
        *to++ = digits[--count];
    return to;
}

// Reads a decimal number from `p`, up to `end`; false when there is none.
bool number_from(const char *&p, const char *end, unsigned long &number) {
    const char *start = p;
    for (number = 0; p < end && *p >= '0' && *p <= '9'; ++p)
        number = number * 10 + static_cast<unsigned long>(*p - '0');
    return p > start;
}

void parse(const char *text, std::size_t size, Record &record) {
    const char *p = text, *end = text + size;
    // A first line cut off anywhere is still the tool's: only a byte that
    // differs from what the tool writes there shows that it is not.
    for (const char *m = MARK; *m != '\0'; ++m, ++p) {
        if (p == end) {
            record.ours = true;
            return;
        }
        if (*p != *m)
            return;
    }
    bool counted = number_from(p, end, record.order);
    if (p == end) {
        record.ours = true;
        return;
    }
    if (!counted || *p++ != '\r' || (p != end && *p++ != '\n'))
        return;
    record.ours = true;
    const char *line = p;
    while (p < end && *p != '\r')
        ++p;
    if (p + 2 != end || p[1] != '\n' || p == line)
        return;
    record.aside = *line == '<';
    if (record.aside) {
        record.finished = name_from(line + 1, p, record);
        return;
    }
    const char *q = line;
    while (q < p && *q != ' ')
        ++q;
    if (!name_from(line, q, record))
        return;
    for (unsigned long &fact : record.facts)
        if (q == p || *q++ != ' ' || !number_from(q, p, fact))
            return;
    record.finished = q == p;
}

int read_record(const char *path, Record &record) {
    char text[RECORD_ROOM];
    std::size_t got = 0;
    File file;
    if (int error = open_for_reading(path, file))
        return error;
    int error = read_some(file, text, sizeof text, got);
    int closed = close_file(file);
    if (error == 0 && (error = closed) == 0)
        parse(text, got, record);
    return error;
}

// Writes `text`, up to `end`, to the end of the file `path`, made first
// when `make`, and commits it to the disk.  A record that could not be
// made in full is removed; one whose second line could not be added stays
// unfinished.
int write_record(const char *path, const char *text, const char *end,
                 bool make) {
    File file;
    int error = make ? create_exclusive(Directory(), path, file)
                     : open_at_end(path, file);
    if (error != 0)
        return error;
    // The record must read as what was written or as nothing, whatever
    // the moment of a power cut: its data and FAT sectors go to the disk
    // before the commit writes its directory entry, which FreeDOS would
    // otherwise write first, on a cluster that the FAT still calls free.
    error = write_all(file, text, static_cast<std::size_t>(end - text));
    if (error == 0)
        error = flush_everything();
    if (error == 0)
        error = flush_to_disk(file);
    int closed = close_file(file);
    if (error == 0)
        error = closed;
    // The first error is the one reported, whatever the cleanup after it
    // says.
    if (error != 0 && make)
        (void)delete_name(path);
    return error;
}

int delete_flushed(const char *path) {
    if (int error = delete_name(path))
        return error;
    return flush_everything();
}

// The numbers of the records in `directory`, one bit for each: of files
// named as the tool names records, directories and other names left out.
constexpr int NUMBERS = 1000;
struct Numbers {
    unsigned char bits[NUMBERS / 8];
    bool has(int number) const { return bits[number / 8] >> number % 8 & 1; }
};

int collect(const char *name, unsigned attributes, void *data) {
    int number = number_in(name, RECORD);
    if (number >= 0 && !(attributes & DIRECTORY))
        static_cast<Numbers *>(data)->bits[number / 8] |=
            static_cast<unsigned char>(1u << number % 8);
    return 0;
}

int record_numbers(const Directory &directory, Numbers &numbers) {
    numbers = Numbers{};
    return each_name(directory, PARTS[RECORD], collect, &numbers);
}

// What a failure left, for error_text(): the code replace() or recover()
// returns then has REPORTED added, and `report` names the files.
constexpr int REPORTED = 0x1000;
constexpr int CANNOT_TELL = 0x801, OWN_NAME = 0x802, NAME_TAKEN = 0x803;
struct Report {
    Directory directory;
    int number = 0;
    unsigned parts = 0;
    bool kept = false, missing = false;
} report;

int left(const Directory &directory, int number, unsigned parts, int error,
         bool kept = false, bool missing = false) {
    report = Report{directory, number, parts, kept, missing};
    return error | REPORTED;
}

// Keeps every file of replacement `number`: the run cannot prove them
// superseded, and names them.
int keep(const Directory &directory, int number, unsigned parts,
         int error = CANNOT_TELL) {
    return left(directory, number, parts, error, true);
}

// The size and time DOS keeps of the file `path`; false when it is
// missing.
int facts_of(const char *path, bool &exists, unsigned long facts[2]) {
    FileInfo info;
    int error = describe_name(Directory(), path, exists, info);
    facts[0] = static_cast<unsigned long>(info.size);
    facts[1] = static_cast<unsigned long>(info.modified);
    return error;
}

bool same_facts(const unsigned long a[2], const unsigned long b[2]) {
    return a[0] == b[0] && a[1] == b[1];
}

// Removes the files of replacement `number` named in `parts`, the record
// last, each on the disk before the next goes.
int remove_parts(const Directory &directory, int number, unsigned parts) {
    for (Part part : {RESULT, ORIGINAL, RECORD}) {
        if (!(parts & 1u << part))
            continue;
        if (int error = delete_flushed(part_path(directory, part, number)))
            return left(directory, number, parts, error);
        parts &= ~(1u << part);
    }
    return 0;
}

// An unfinished record: its run was cut off before it renamed anything,
// so its new content, partial or not, is the tool's and of no use.
int drop_unfinished(const Directory &directory, int number) {
    unsigned parts = 0;
    if (int error = present(directory, number, parts))
        return error;
    if (parts & OLD)
        return keep(directory, number, parts);
    return remove_parts(directory, number, parts);
}

// A file set aside under the name of new content gets its name back; the
// run that set it aside was cut off before it could look at it.
int give_back(const Directory &directory, int number, const Record &record) {
    unsigned parts = 0;
    if (int error = present(directory, number, parts))
        return error;
    if (parts & NEW) {
        std::string to = path_in(directory, std::string(record.name));
        bool exists = false, renamed = false;
        unsigned attributes = 0;
        int error = look_up(to.c_str(), exists, attributes);
        if (error == 0 && exists)
            return keep(directory, number, parts, NAME_TAKEN);
        if (error == 0)
            error = rename_path(part_path(directory, RESULT, number),
                                to.c_str(), renamed);
        if (error == 0)
            error = flush_everything();
        if (error != 0)
            return left(directory, number, parts, error);
    }
    return remove_parts(directory, number, REC);
}

// Finishes or undoes replacement `number` of `target`, whose record is
// `record`.  Where the target's name is missing, the new content takes it,
// or else the original takes it back.  Then the target's name must show,
// by its size and time, that it holds the new content or the original,
// and the other one goes with the record; where it shows neither, the
// target was made again since, and nothing goes.
int finish(const Directory &directory, const char *target, int number,
           const Record &record, bool &result_in_place) {
    unsigned parts = 0;
    unsigned long now[2];
    bool has_target = false;
    int error = present(directory, number, parts);
    if (error == 0)
        error = facts_of(target, has_target, now);
    if (error != 0)
        return error;
    const unsigned long *original = record.facts, *result = record.facts + 2;
    if (!has_target && (parts & (NEW | OLD))) {
        Part from = parts & NEW ? RESULT : ORIGINAL;
        const char *path = part_path(directory, from, number);
        bool exists = false, renamed = false;
        if ((error = facts_of(path, exists, now)) != 0)
            return error;
        if (!same_facts(now, from == RESULT ? result : original))
            return keep(directory, number, parts);
        error = rename_path(path, target, renamed);
        if (error == 0)
            error = flush_everything();
        if (error != 0)
            return left(directory, number, renamed ? parts & ~(1u << from)
                                                   : parts, error);
        parts &= ~(1u << from);
        has_target = true;
    }
    bool holds_result = has_target && same_facts(now, result);
    bool holds_original = has_target && same_facts(now, original);
    result_in_place = result_in_place || holds_result;
    if ((parts & NEW) && (parts & OLD))
        return keep(directory, number, parts);
    if ((parts & NEW) && !holds_original && !holds_result)
        return keep(directory, number, parts);
    if ((parts & OLD) && !holds_result)
        return keep(directory, number, parts);
    return remove_parts(directory, number, parts);
}

// Brings `directory` back to what its runs left whole: unfinished records
// go with their new content, files set aside get their names back, and,
// where `target` is given, its replacements are finished, the newest
// first, so that an older one finds the target's name taken; each one
// finished is looked for again.
int recover_in(const Directory &directory, const char *target,
               const char *name, bool &result_in_place) {
    for (;;) {
        Numbers numbers;
        Record newest;
        int newest_number = -1;
        int error = record_numbers(directory, numbers);
        for (int number = 0; number < NUMBERS && error == 0; ++number) {
            Record record;
            if (!numbers.has(number) ||
                (error = read_record(part_path(directory, RECORD, number),
                                     record)) != 0 ||
                !record.ours)
                continue;
            if (!record.finished)
                error = drop_unfinished(directory, number);
            else if (record.aside)
                error = give_back(directory, number, record);
            else if (target != nullptr && std::strcmp(record.name, name) == 0 &&
                     (newest_number < 0 || record.order > newest.order)) {
                newest = record;
                newest_number = number;
            }
        }
        if (error != 0 || newest_number < 0)
            return error;
        if ((error = finish(directory, target, newest_number, newest,
                            result_in_place)) != 0)
            return error;
    }
}

// One more than the order of any record in `directory`.
int next_order(const Directory &directory, unsigned long &order) {
    Numbers numbers;
    order = 1;
    int error = record_numbers(directory, numbers);
    for (int number = 0; number < NUMBERS && error == 0; ++number) {
        Record record;
        if (numbers.has(number) &&
            (error = read_record(part_path(directory, RECORD, number),
                                 record)) == 0 &&
            record.ours && record.order >= order)
            order = record.order + 1;
    }
    return error;
}

// The file's attributes, where they are not those keep_access() chose.
int keep_attributes(const char *path, unsigned chosen) {
    unsigned attributes = 0, kept = READ_ONLY | HIDDEN | SYSTEM;
    if (chosen == 0)
        return 0;
    if (int error = get_attributes(path, attributes))
        return error;
    if ((attributes & kept) == (chosen & kept))
        return 0;
    return set_attributes(path, chosen);
}

}  // namespace

bool is_replacement_name(const std::string &name, bool result) {
    for (Part part : {RESULT, ORIGINAL, RECORD})
        if (number_in(name.c_str(), part) >= 0 && (!result || part == RESULT))
            return true;
    return false;
}

int number_taken(const Directory &directory, const std::string &name,
                 bool &taken) {
    int number = number_in(name.c_str(), RESULT);
    unsigned parts = 0, names = 0;
    taken = false;
    if (number < 0)
        return 0;
    int error = present(directory, number, parts, &names);
    taken = names != 0;
    return error;
}

// The first line of a record, at `text`; returns its end.
int first_line(const Directory &directory, char *text, char *&end) {
    unsigned long order = 0;
    int error = next_order(directory, order);
    end = decimal(std::strcpy(text, MARK) + sizeof MARK - 1, order);
    *end++ = '\r';
    *end++ = '\n';
    return error;
}

int claim(const Directory &directory, const std::string &name,
          const char *aside_from) {
    int number = number_in(name.c_str(), RESULT);
    char text[RECORD_ROOM], *end = text;
    if (number < 0)
        return 0;
    // New content is claimed by an empty record, which needs no cluster:
    // a power cut in its writing can lose none, and none is needed where
    // the disk has room for the kept bytes once.
    if (aside_from != nullptr && std::strlen(aside_from) <= 12) {
        if (int error = first_line(directory, text, end))
            return error;
        *end++ = '<';
        end = std::strcpy(end, aside_from) + std::strlen(aside_from);
        *end++ = '\r';
        *end++ = '\n';
    }
    return write_record(part_path(directory, RECORD, number), text, end, true);
}

int unclaim(const Directory &directory, const std::string &name) {
    int number = number_in(name.c_str(), RESULT);
    unsigned parts = 0;
    Record record;
    if (number < 0)
        return 0;
    const char *path = part_path(directory, RECORD, number);
    int error = present(directory, number, parts);
    if (error == 0 && (parts & REC))
        error = read_record(path, record);
    if (error != 0 || !record.ours)
        return error;
    return delete_flushed(path);
}

int remove_result(const Directory &directory, const std::string &name) {
    int number = number_in(name.c_str(), RESULT);
    std::string path = path_in(directory, name);
    unsigned parts = 0;
    Record record;
    if (number >= 0) {
        if (int error = present(directory, number, parts))
            return error;
        if (parts & REC) {
            if (int error = read_record(part_path(directory, RECORD, number),
                                        record))
                return error;
        }
        if (record.ours && (parts & OLD))
            return ACCESS_DENIED;
    }
    // A record left alone holds no message, and the next run removes it.
    int error = delete_name(path.c_str());
    if (record.ours && (error == 0 || error == FILE_NOT_FOUND))
        (void)delete_flushed(part_path(directory, RECORD, number));
    return error;
}

// DOS cannot rename over a name that exists, so the replacement takes
// steps, each on the disk before the next begins (every buffer is flushed
// after each), so that what a power cut leaves tells the next run how far
// it got:
//
//  1. VANTREC.n is made, empty, and proves what follows the tool's own
//     (claim).
//  2. VANTNEW.n, the new content, is complete, closed and on the disk.
//  3. VANTREC.n is written: its order, the target's name, and what the
//     original and the new content are.  From now on VANTNEW.n is known
//     to be complete.
//  4. The target is renamed VANTOLD.n.
//  5. VANTNEW.n is renamed to the target's name.
//  6. VANTOLD.n is deleted, then VANTREC.n.
//
// recover() finishes or undoes what a cut-off run left.  A step that
// fails undoes the ones before it; what cannot be undone is left for the
// next run, and the error names the files.
int replace(const Directory &directory, const std::string &from,
            const std::string &to, bool &replaced) {
    replaced = false;
    int number = number_in(from.c_str(), RESULT);
    if (number < 0)
        return FILE_NOT_FOUND;
    std::string target_path = path_in(directory, to), full;
    const char *target = target_path.c_str();
    const char *result = part_path(directory, RESULT, number);
    const char *original = part_path(directory, ORIGINAL, number);
    const char *record = part_path(directory, RECORD, number);
    unsigned long facts[4];
    bool exists = false;
    unsigned chosen = 0;
    int error = full_name(target_path, full);
    if (error == 0)
        error = facts_of(target, exists, facts);
    if (error == 0)
        error = facts_of(result, exists, facts + 2);
    if (error == 0)
        error = get_attributes(result, chosen);
    if (error == 0)
        error = flush_everything();
    std::string name = dos::last_part(full);
    char line[RECORD_ROOM], *end = line;
    if (error == 0 && name.size() <= 12 &&
        (error = first_line(directory, line, end)) == 0) {
        end = std::strcpy(end, name.c_str()) + name.size();
        for (unsigned long fact : facts)
            end = decimal((*end++ = ' ', end), fact);
        *end++ = '\r';
        *end++ = '\n';
        error = write_record(record, line, end, false);
    }
    if (error != 0)
        return error;

    bool aside = false, put = false;
    error = rename_path(target, original, aside);
    if (error == 0)
        error = flush_everything();
    if (error == 0)
        error = rename_path(result, target, put);
    bool back = !aside;
    if (error != 0 && aside && !put && rename_path(original, target, back) != 0)
        return left(directory, number, OLD | REC, error, false, true);
    if (!put) {
        // The replacement is undone; the caller removes the new content,
        // and its record with it.  The error reported is the one that
        // undid it, whether or not the flush succeeds.
        (void)flush_everything();
        return error;
    }
    replaced = true;

    if (error == 0)
        error = flush_everything();
    if (error == 0)
        error = keep_attributes(target, chosen & (READ_ONLY | HIDDEN | SYSTEM)
                                            ? chosen : 0);
    if (int failed = remove_parts(directory, number, OLD | REC))
        return failed;
    return error;
}

int recover(const std::string &path, bool &result_in_place, bool &missing) {
    result_in_place = missing = false;
    std::string full;
    if (has_wildcard(path) || full_name(path, full) != 0)
        return 0;
    std::string name = dos::last_part(full);
    if (is_replacement_name(name))
        return OWN_NAME;
    Directory directory;
    directory.path = path.substr(0, path.find_last_of("\\/:") + 1);
    int error = recover_in(directory, path.c_str(), name.c_str(),
                           result_in_place);
    if (error == 0 && !directory.path.empty())
        error = recover_in(Directory(), nullptr, "", result_in_place);
    if (error != 0) {
        bool exists = false;
        unsigned attributes = 0;
        missing = look_up(path.c_str(), exists, attributes) == 0 && !exists;
    }
    return error;
}

bool error_text(int error, std::string &text) {
    // What each file is, for a file that the next run deals with, and for
    // one kept until the user moves it.
    static const char *const WHAT[2][3] = {
        {", the cleaned message, which the next run puts in its place",
         ", the message as it was, which the next run removes",
         ", the record of the replacement, which the next run removes"},
        {", the result of a run that was cut off",
         ", the message as that run found it",
         ", that run's record"}};
    switch (error & ~REPORTED) {
    case CANNOT_TELL:
        text = "a run on it was cut off, and it was made again since; this "
               "run cannot tell which message is newer, and keeps both: look "
               "at the files below, and move them away";
        break;
    case NAME_TAKEN:
        text = "a file set aside under the name below cannot have its name "
               "back, which another file has taken";
        break;
    case OWN_NAME:
        text = "it may be part of one, for this tool names its own files "
               "so; it never cleans such a file: give it another name";
        break;
    default:
        if (!(error & REPORTED))
            return false;
        text = platform::error_text(error & ~REPORTED);
        if (report.missing)
            text += "; the next run puts the cleaned message in its place";
    }
    if (!(error & REPORTED))
        return true;
    for (Part part : {RESULT, ORIGINAL, RECORD})
        if (report.parts & 1u << part)
            text = text + "\nLeft behind: " +
                   part_path(report.directory, part, report.number) +
                   WHAT[report.kept][part];
    return true;
}

}  // namespace replacement
}  // namespace platform
