#!/usr/bin/python3
"""Where the time of converting a long novel saved by Word goes: pandoc's docx
reader and Markdown writer alone, and with the speech server's readable-text
filter, for a made-up novel in Word's own markup at several sizes of
word/document.xml (revision ids on every paragraph and run, runs cut every few
words, spelling marks, a hidden bookmark per paragraph, chapter headings with
their table-of-contents bookmarks, a table of contents field with its links
and page references, section breaks, Word's paragraph ids).

    bench/vocald_word_novel.py [MB ...]      (default: 1.5 3 6 12 23)

Each run is held to the server's memory bound (prlimit) as the server holds
it. The filter is read from vocald/convert.cpp, so the figures are those of
the sources at hand. Processor time (user + system) is the figure to compare:
wall-clock time is shown too, and is only as good as the machine is idle.
"""
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_MEMORY = 4 << 30  # the server's kToolMemory

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
WORDS = ("the keeper climbed narrow stairs every evening lit great lamp watched ships pass safely through "
         "strait morning wrote names vessels his log harbour wind salt rope lantern").split()
RPR = ('<w:rPr><w:rFonts w:ascii="Garamond" w:hAnsi="Garamond" w:cs="Times New Roman"/><w:sz w:val="24"/>'
       '<w:szCs w:val="24"/><w:lang w:val="en-US"/></w:rPr>')


def novel_xml(megabytes):
    rnd = random.Random(7)
    body, size, para, chapter, mark = [], 0, 0, 0, 1
    while size < megabytes * 1e6:
        if para % 60 == 0:
            chapter += 1
            x = (f'<w:p w:rsidR="00B{chapter:05X}"><w:pPr><w:pStyle w:val="Heading1"/><w:sectPr><w:pgSz w:w="12240" '
                 f'w:h="15840"/></w:sectPr></w:pPr><w:bookmarkStart w:id="{mark}" w:name="_Toc{90000 + chapter}"/>'
                 f'<w:r><w:lastRenderedPageBreak/><w:t>Chapter {chapter}</w:t></w:r><w:bookmarkEnd w:id="{mark}"/></w:p>')
            mark += 1
            body.append(x)
            size += len(x)
        para += 1
        runs = [f'<w:bookmarkStart w:id="{mark}" w:name="_Hlk{10000000 + para}"/>']
        for sentence in range(5):
            words = [rnd.choice(WORDS) for _ in range(14)]
            words[0] = words[0].capitalize()
            words[-1] += "."
            for i in range(0, len(words), 3):
                runs.append(f'<w:r w:rsidR="00{(para * 5 + i) % 999999:06X}">{RPR}'
                            f'<w:t xml:space="preserve">{" ".join(words[i:i + 3])} </w:t></w:r>')
            if sentence == 2:
                runs.append(f'<w:proofErr w:type="spellStart"/><w:r>{RPR}<w:t>Zorvath</w:t></w:r>'
                            '<w:proofErr w:type="spellEnd"/> ')
        runs.append(f'<w:bookmarkEnd w:id="{mark}"/>')
        mark += 1
        if para % 7 == 0:
            runs.insert(1, '<w:r><w:lastRenderedPageBreak/></w:r>')
        x = (f'<w:p w14:paraId="{para:08X}" w14:textId="{para * 7:08X}" w:rsidR="00{para % 999999:06X}" '
             f'w:rsidRDefault="00A1B2C3" w:rsidP="00C3B2A1"><w:pPr><w:ind w:firstLine="360"/><w:jc w:val="both"/>'
             f'{RPR}</w:pPr>' + "".join(runs) + '</w:p>')
        body.append(x)
        size += len(x)
    toc = "".join(
        f'<w:p><w:pPr><w:pStyle w:val="TOC1"/></w:pPr><w:hyperlink w:anchor="_Toc{90000 + k}" w:history="1">'
        f'<w:r><w:t>Chapter {k}</w:t></w:r><w:r><w:tab/></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r>'
        f'<w:r><w:instrText xml:space="preserve"> PAGEREF _Toc{90000 + k} \\h </w:instrText></w:r>'
        f'<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>{k * 9}</w:t></w:r>'
        '<w:r><w:fldChar w:fldCharType="end"/></w:r></w:hyperlink></w:p>' for k in range(1, chapter + 1))
    toc = ('<w:sdt><w:sdtPr><w:docPartObj><w:docPartGallery w:val="Table of Contents"/><w:docPartUnique/>'
           '</w:docPartObj></w:sdtPr><w:sdtContent><w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r>'
           '<w:instrText xml:space="preserve"> TOC \\o "1-3" \\h \\z \\u </w:instrText></w:r><w:r>'
           '<w:fldChar w:fldCharType="separate"/></w:r></w:p>' + toc +
           '<w:p><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p></w:sdtContent></w:sdt>')
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="{W}" '
            'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
            'xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml" '
            'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" mc:Ignorable="w14"><w:body>' +
            toc + "".join(body) + '<w:sectPr/></w:body></w:document>'), para


def write_docx(path, document):
    styles = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="{W}">'
              '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>'
              '<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/>'
              '<w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style><w:style w:type="paragraph" w:styleId="TOC1">'
              '<w:name w:val="toc 1"/><w:basedOn w:val="Normal"/></w:style></w:styles>')
    rels = "http://schemas.openxmlformats.org/package/2006/relationships"
    office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types '
                   'xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" '
                   'ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" '
                   'ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override '
                   'PartName="/word/styles.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>')
        z.writestr("_rels/.rels", f'<Relationships xmlns="{rels}"><Relationship Id="rId1" '
                   f'Type="{office}/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/_rels/document.xml.rels", f'<Relationships xmlns="{rels}"><Relationship Id="rId2" '
                   f'Type="{office}/styles" Target="styles.xml"/></Relationships>')
        z.writestr("word/document.xml", document)
        z.writestr("word/styles.xml", styles)


def readable_filter():
    with open(os.path.join(HERE, "..", "vocald", "convert.cpp"), encoding="utf-8") as f:
        source = f.read()
    return re.search(r'kReadableFilter = R"lua\((.*?)\)lua"', source, re.S).group(1)


def timed(argv):
    """Processor and wall-clock seconds of one run, and whether it succeeded."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(["prlimit", f"--as={TOOL_MEMORY}", "--"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall, done.returncode == 0, done.stderr.decode(errors="replace").strip()[:200]


def main():
    sizes = [float(a) for a in sys.argv[1:]] or [1.5, 3, 6, 12, 23]
    with tempfile.TemporaryDirectory() as work:
        lua = os.path.join(work, "readable.lua")
        with open(lua, "w", encoding="utf-8") as f:
            f.write(readable_filter())
        print(f"{'XML MB':>7} {'paras':>7} {'pandoc cpu s':>13} {'+filter cpu s':>14} {'filter share':>13} "
              f"{'s/MB':>6} {'+filter wall s':>15}")
        for mb in sizes:
            document, paras = novel_xml(mb)
            docx = os.path.join(work, "novel.docx")
            write_docx(docx, document)
            common = ["pandoc", "--sandbox", "-f", "docx", "-t", "gfm-raw_html", "--wrap=none", docx]
            plain, _, ok1, err1 = timed(common)
            full, wall, ok2, err2 = timed(common[:2] + ["--lua-filter", lua] + common[2:])
            xml_mb = len(document.encode()) / 1e6
            print(f"{xml_mb:7.1f} {paras:7d} {plain:13.1f} {full:14.1f} {(full - plain) / full:12.0%} "
                  f"{full / xml_mb:6.2f} {wall:15.1f}" + ("" if ok1 and ok2 else f"  FAILED: {err1 or err2}"),
                  flush=True)


if __name__ == "__main__":
    main()
