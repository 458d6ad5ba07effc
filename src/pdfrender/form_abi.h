/* The C interface of the form module, the small library built beside the
 * program on top of the PDF form library. Only plain C types cross this line
 * and the module catches every exception itself. Functions returning int
 * give 0 on success; on failure they write a NUL-terminated message into
 * `err` (capacity `cap`). */
#ifndef SELLBOX_PDFRENDER_FORM_ABI_H
#define SELLBOX_PDFRENDER_FORM_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a form field edit can fail on (other failures give 1). */
enum {
  SELLBOX_FORM_NOT_FOUND = 2,
  SELLBOX_FORM_AMBIGUOUS = 3,     /* `err` lists the matching fields' qualified names, one a line */
  SELLBOX_FORM_BAD_VALUE = 4,     /* `err` lists the field's states, one a line, or says why */
  SELLBOX_FORM_ENCRYPTED = 5,
  SELLBOX_FORM_DAMAGED = 6        /* the reader had to repair the file, or could not */
};
/* Sets the terminal form field named `name` (its fully qualified name, or a
 * partial one that ends exactly one field's qualified name at a dot) to the
 * UTF-8 `value`: a text or choice field takes it as its text and its
 * widgets' appearances are generated anew; a check box or radio button takes
 * one of its widgets' appearance states, written as a name with each
 * widget's /AS following it. On success `*update` (freed by
 * sellbox_form_free) holds what an incremental update needs, as records
 * "<key> <length>\n<bytes>\n": "field" (the qualified name), "size", "root",
 * "info" and "id" (the trailer's entries as PDF text, the last two when
 * present), then one "obj <number> <generation> <length>" record per object
 * changed or added (its body: a dictionary, or a stream dictionary with its
 * stream). */
int sellbox_pdf_form_set(const char* data, size_t size, const char* name, const char* value, char** update,
                         size_t* update_size, char* err, size_t cap);
void sellbox_form_free(char* data);

#ifdef __cplusplus
}
#endif

#endif
