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
/* What a form's XFA holds (sellbox_form_xfa). */
enum {
  SELLBOX_FORM_XFA_NONE = 0,    /* the form has no /XFA */
  SELLBOX_FORM_XFA_DATA = 1,    /* `xml` holds the stream of its data: the datasets packet, or the whole form */
  SELLBOX_FORM_XFA_NO_DATA = 2  /* an /XFA without a datasets packet */
};

/* A PDF read for form edits: every edit of a plan is made on it, then one
 * update carries them all. The bytes are copied. */
typedef struct sellbox_form_doc sellbox_form_doc;
int sellbox_form_open(const char* data, size_t size, sellbox_form_doc** doc, char* err, size_t cap);
/* Sets the terminal form field named `name` (its fully qualified name, or a
 * partial one that ends exactly one field's qualified name at a dot) to the
 * UTF-8 `value`: a text or choice field takes it as its text (a choice
 * field's in the bytes of the matching option) and its widgets' appearances
 * are generated anew, a comb field's one character a cell; a check box or
 * radio button takes one of its widgets' appearance states, written as a
 * name with each widget's /AS following it. On success `*result` (freed by
 * sellbox_form_free) holds records "<key> <length>\n<bytes>\n": "field"
 * (the qualified name), "type" (/Tx, /Ch, /Btn), "value" (what /V holds,
 * UTF-8) and, when the appearance's font cannot draw some characters of the
 * value, "unshown" (those characters, UTF-8, each once). */
int sellbox_form_set(sellbox_form_doc* doc, const char* name, const char* value, char** result, size_t* result_size,
                     char* err, size_t cap);
/* The form's XFA: `*kind` one of SELLBOX_FORM_XFA_*, and for
 * SELLBOX_FORM_XFA_DATA the data stream's decoded bytes in `*xml` (freed by
 * sellbox_form_free). */
int sellbox_form_xfa(sellbox_form_doc* doc, int* kind, char** xml, size_t* xml_size, char* err, size_t cap);
/* Replaces the bytes of the XFA data stream that sellbox_form_xfa gave. */
int sellbox_form_set_xfa(sellbox_form_doc* doc, const char* xml, size_t xml_size, char* err, size_t cap);
/* Removes the form's /XFA (and the catalog's /NeedsRendering), so that
 * viewers show the AcroForm fields. */
int sellbox_form_drop_xfa(sellbox_form_doc* doc, char* err, size_t cap);
/* What an incremental update of the edits made so far needs, as records:
 * "size", "root", "info" and "id" (the trailer's entries as PDF text, the
 * last two when present), then one "obj <number> <generation>" record per
 * object changed or added (its body: a dictionary, or a stream dictionary
 * with its stream). */
int sellbox_form_update(sellbox_form_doc* doc, char** update, size_t* update_size, char* err, size_t cap);
void sellbox_form_close(sellbox_form_doc* doc);
void sellbox_form_free(char* data);

#ifdef __cplusplus
}
#endif

#endif
