/*
 * Maps type numbers to extensions and builds the analyzers that serve them. The index in
 * g_s_strFileExtName, the RAW_TYPE constants and the type column of k_analyzers share one
 * numbering, so a change in one has to be made in the others. CreateRawFileAnalyser takes one type
 * and appends a new analyzer for each matching row. The order of the finished list therefore
 * follows the caller's order of types; row order counts only between rows of the same type, such
 * as the two for RAW_TYPE_HTM.
 */
#include "RAWSearch/raw_file_types.h"

#include "RAWSearch/analyzers/document_analyzers.h"
#include "RAWSearch/analyzers/media_analyzers.h"
#include "RAWSearch/analyzers/picture_analyzers.h"

// The position is the type number, so an entry inserted in the middle would renumber the later
// ones: "gif" is 28 because 28 entries precede it. A slot holds 5 characters and the closing zero,
// which "accdb" fills exactly. A new type goes after "nef" at 73; raising raw_builtin_type_count
// to 74 then also brings nef into the manager's default list, which stops one short of that count.
const char g_s_strFileExtName[raw_extension_slots][6] = {
    "raw", "3ds", "3gp", "adp", "ani", "ai",   "asf",  "au",   "avi",  "bmp",  "cab",
    "cdr", "chm", "clk", "cmx", "cpt", "crw",  "csl",  "cur",  "dbx",  "dll",  "doc",
    "dwg", "dxf", "emf", "eps", "exe", "fh11", "gif",  "gz",   "hlp",  "htm",  "ico",
    "jpg", "lzh", "max", "mid", "mdb", "mny",  "mof",  "mov",  "mp3",  "mp4",  "mpp",
    "ole", "one", "pdf", "png", "ppt", "pub",  "psd",  "psp",  "pst",  "qpw",  "rar",
    "riff", "rtf", "shw", "swf", "tar", "tif", "ttf",  "vsd",  "wav",  "wpd",  "wpg",
    "wmf", "xls", "zip", "docx", "xlsx", "pptx", "accdb", "nef",
};

namespace {

// Gives the table a plain function pointer for each class. The new object is not told which type
// asked for it, so the RAW_TYPE_TIF and RAW_TYPE_NEF rows build their tif_analyzer in the same
// way, as do both icon_analyzer rows.
template <class T>
i_rawfile_analyzer* make() {
    return new T();
}

// The analyzers of the signature search, by type. The effective order of classes is the
// order of their first type number: the list asks analyzers in table order and the first
// that answers true wins. Types without a row have no analyzer in this build.
const raw_analyzer_entry k_analyzers[] = {
    {RAW_TYPE_3GP, "file_3gp_analyzer", make<file_3gp_analyzer>,
     "top-level box walk, at most 500 boxes within 128 MiB; the first other box ends the file"},
    {RAW_TYPE_ASF, "asf_analyzer", make<asf_analyzer>,
     "header and data objects, then at most 64 index objects, by their sizes; past 128 MiB: "
     "the position reached"},
    {RAW_TYPE_CAB, "cab_analyzer", make<cab_analyzer>, "header: the cabinet size (no walk)"},
    {RAW_TYPE_CHM, "chm_analyzer", make<chm_analyzer>, "header: the file size (no walk)"},
    {RAW_TYPE_HLP, "hlp_analyzer", make<hlp_analyzer>, "header: the file size (no walk)"},
    {RAW_TYPE_HTM, "html_analyzer", make<html_analyzer>,
     "closing \"</HTML>\" and its line end within 1 MiB; not found: 1 MiB"},
    {RAW_TYPE_HTM, "html_unicode_analyzer", make<html_unicode_analyzer>,
     "closing UTF-16 \"</HTML>\" and its line end within 1 MiB; not found: 1 MiB"},
    {RAW_TYPE_LZH, "lzh_analyzer", make<lzh_analyzer>,
     "entry walk to the end-of-archive byte within 128 MiB; the first other header ends the file"},
    {RAW_TYPE_MID, "mid_analyzer", make<mid_analyzer>,
     "track chunk walk within 128 MiB; the first other chunk ends the file"},
    {RAW_TYPE_MP3, "mp3_analyzer", make<mp3_analyzer>,
     "tag, then frames, each found within 64 KiB of the last, to an ID3v1 tag or the next "
     "file's tag, within 128 MiB"},
    {RAW_TYPE_RAR, "rar_analyzer", make<rar_analyzer>,
     "block walk to the end-of-archive block within 128 MiB; a position without a block ends "
     "the file"},
    {RAW_TYPE_SWF, "swf_analyzer", make<swf_analyzer>,
     "header: the stated length (FWS, ZWS); CWS: inflating within 128 MiB, else the stated "
     "length"},
    {RAW_TYPE_TTF, "ttf_analyzer", make<ttf_analyzer>,
     "table directory: the tables' padded lengths (no walk)"},
    {RAW_TYPE_BMP, "bmp_analyzer", make<bmp_analyzer>,
     "header: the file size field (no walk)"},
    {RAW_TYPE_CPT, "cpt_analyzer", make<cpt_analyzer>,
     "offset table: the last block's values; no search"},
    {RAW_TYPE_CRW, "crw_analyzer", make<crw_analyzer>,
     "description text within 20 MiB; not found: 20 MiB"},
    {RAW_TYPE_CUR, "icon_analyzer", make<icon_analyzer>,
     "directory sum, at most 1 MiB (no walk)"},
    {RAW_TYPE_AU, "au_analyzer", make<au_analyzer>,
     "header: header size + data size (no walk); an unstated data size is no match"},
    {RAW_TYPE_EMF, "emf_analyzer", make<emf_analyzer>, "header: the file size field (no walk)"},
    {RAW_TYPE_EPS, "eps_analyzer", make<eps_analyzer>,
     "header: the end of the furthest section (no walk)"},
    {RAW_TYPE_FH11, "fh11_analyzer", make<fh11_analyzer>,
     "closing text within 128 MiB; not found: 128 MiB"},
    {RAW_TYPE_GIF, "gif_analyzer", make<gif_analyzer>,
     "block walk to the trailer within 128 MiB; past it: 128 MiB"},
    {RAW_TYPE_GZ, "gz_analyzer", make<gz_analyzer>,
     "inflating the first member within 128 MiB; a stream that does not end there: 128 MiB"},
    {RAW_TYPE_ICO, "icon_analyzer", make<icon_analyzer>,
     "directory sum, at most 1 MiB (no walk)"},
    {RAW_TYPE_JPG, "jpeg_analyzer", make<jpeg_analyzer>,
     "marker walk (32 MiB without JFIF/EXIF), then the end marker within width x height x 3 "
     "bytes of image data and at most 128 MiB; not found: that bound"},
    {RAW_TYPE_MOV, "mov_analyzer", make<mov_analyzer>,
     "top-level box walk, at most 500 boxes within 128 MiB; the first other box ends the file"},
    {RAW_TYPE_MP4, "mp4_analyzer", make<mp4_analyzer>,
     "top-level box walk, at most 500 boxes within 128 MiB; the first other box ends the file"},
    {RAW_TYPE_PDF, "pdf_analyzer", make<pdf_analyzer>,
     "the last \"%%EOF\" that further updates do not follow, within 128 MiB; an embedded "
     "\"%PDF-\" ends the file; not found: 128 MiB"},
    {RAW_TYPE_PNG, "png_analyzer", make<png_analyzer>,
     "chunk walk to IEND within 20 MiB; past it: not sized"},
    {RAW_TYPE_PSD, "psd_analyzer", make<psd_analyzer>,
     "section walk; RLE row table read up to 128 MiB"},
    {RAW_TYPE_PSP, "psp_analyzer", make<psp_analyzer>, "block walk within 128 MiB; past it: 128 MiB"},
    {RAW_TYPE_RTF, "rtf_analyzer", make<rtf_analyzer>,
     "brace count within 128 MiB; a zero byte or no closing brace there: not sized"},
    {RAW_TYPE_TAR, "tar_analyzer", make<tar_analyzer>,
     "header walk to the end blocks and the record padding, within 128 MiB"},
    {RAW_TYPE_TIF, "tif_analyzer", make<tif_analyzer>,
     "IFD walk; every offset within 128 MiB, at most 32 IFDs of 512 entries"},
    {RAW_TYPE_WAV, "riff_analyzer", make<riff_analyzer>,
     "header: the RIFF size + 8 (no walk)"},
    {RAW_TYPE_WMF, "wmf_analyzer", make<wmf_analyzer>, "header: the file size field (no walk)"},
    {RAW_TYPE_ZIP, "zip_analyzer", make<zip_analyzer>,
     "header walk to the end-of-central-directory record and its comment, within 128 MiB; "
     "a position without a header ends the file"},
    {RAW_TYPE_NEF, "tif_analyzer", make<tif_analyzer>,
     "IFD walk; every offset within 128 MiB, at most 32 IFDs of 512 entries"},
};

}  // namespace

// The rows have no end marker, so a loop over them needs raw_analyzer_table_size as its bound. The
// array lives as long as the program and is not the caller's to free.
const raw_analyzer_entry* raw_analyzer_table() {
    return k_analyzers;
}

unsigned raw_analyzer_table_size() {
    return sizeof(k_analyzers) / sizeof(k_analyzers[0]);
}

// Type 0 gives "raw". The bound is the table's 2000 slots, not the built-in count, so types 74 to
// 1999 read a zero-filled slot rather than take the fallback.
const char* raw_extension_of(RAW_FILE_TYPE type) {
    return type < raw_extension_slots ? g_s_strFileExtName[type] : "";
}

// The objects come from new, so the owner of list has to delete them, as
// file_analyzer_manager::clear does. Elements already there stay, and a second call for the same
// type adds a second set; the manager keeps only the first of each class in its per-byte lists.
void CreateRawFileAnalyser(RAW_FILE_TYPE type, std::vector<i_rawfile_analyzer*>& list) {
    // Type 0 and types from 74 on get an analyzer that matches nothing. It joins the list, but as
    // its may_start_with is false the manager puts it in no per-byte list.
    if (type < 1 || type > raw_builtin_type_count) {
        list.push_back(new user_defined_analyzer(type));
        return;
    }
    // The loop runs on after a hit because a type can have several rows: 31 adds html_analyzer,
    // then html_unicode_analyzer. Type 69 (docx) has no row and adds nothing.
    for (const raw_analyzer_entry& entry : k_analyzers)
        if (entry.type == type)
            list.push_back(entry.create());
}
