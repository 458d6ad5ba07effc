/* The C interface of the renderer module, the small library built beside the
 * program on top of the PDF library. The library is C++ with its own C++
 * runtime, so only plain C types cross this line and the module catches
 * every exception itself. Functions returning int give 0 on success; on
 * failure they write a NUL-terminated message into `err` (capacity `cap`). */
#ifndef SELLBOX_PDFRENDER_SHIM_ABI_H
#define SELLBOX_PDFRENDER_SHIM_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sellbox_pdf_doc sellbox_pdf_doc;
typedef struct sellbox_pdf_raster sellbox_pdf_raster;

/* Opens a document from bytes that must outlive it. */
int sellbox_pdf_open(const char* data, size_t size, sellbox_pdf_doc** doc, char* err, size_t cap);
/* The page count, or -1 with a message. */
int sellbox_pdf_page_count(sellbox_pdf_doc* doc, char* err, size_t cap);
/* Renders page `index` (0-based) at `dpi` into packed RGB rows of `*stride`
 * bytes; the raster holds the pixels until it is freed. */
int sellbox_pdf_render_page(sellbox_pdf_doc* doc, int index, double dpi, sellbox_pdf_raster** raster,
                            const unsigned char** pixels, int* width, int* height, int* stride, char* err,
                            size_t cap);
void sellbox_pdf_free_raster(sellbox_pdf_raster* raster);
/* The text of page `index` (0-based) in reading order, as UTF-8, decoded
 * through the fonts' encodings and Unicode maps, into a buffer the module
 * allocates; freed by sellbox_pdf_free_text. */
int sellbox_pdf_page_text(sellbox_pdf_doc* doc, int index, char** text, size_t* size, char* err, size_t cap);
void sellbox_pdf_free_text(char* text);
void sellbox_pdf_close(sellbox_pdf_doc* doc);
/* Baseline JPEG of packed RGB rows of `stride` bytes at `quality` (1 to 100)
 * into a buffer the module allocates; freed by sellbox_jpeg_free. */
int sellbox_jpeg_encode(const unsigned char* rgb, int width, int height, int stride, int quality,
                        unsigned char** out, unsigned long* size, char* err, size_t cap);
void sellbox_jpeg_free(unsigned char* data);

#ifdef __cplusplus
}
#endif

#endif
