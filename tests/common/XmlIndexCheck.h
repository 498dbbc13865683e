#pragma once
// Compares a document's element index with the index a fresh parse of its
// text builds: after any edit the two must describe the same tree.
#include <sstream>
#include <string>

#include "common/XmlDocument.h"

// Empty when equal, else what differs first.
inline std::string XmlIndexDifference(const CXmlDocument& doc) {
    std::ostringstream out;
    CXmlDocument fresh;
    fresh.SetText(doc.GetDocumentText());
    const int mask = ~CXmlDocument::FLAG_DELETED;
    int a = 0;
    int b = 0;
    for (;;) {
        const XmlElementEntry* ea = doc.GetEntry(a);
        const XmlElementEntry* eb = fresh.GetEntry(b);
        if (!ea || !eb) return (out << "missing entry " << a << "/" << b, out.str());
        if (ea->flags & CXmlDocument::FLAG_DELETED)
            return (out << "deleted entry " << a << " is still linked", out.str());
        if (ea->start != eb->start || ea->length != eb->length || ea->startTagLength != eb->startTagLength ||
            ea->endTagLength != eb->endTagLength || (ea->flags & mask) != (eb->flags & mask))
            return (out << "entry " << a << " (fresh " << b << "): start " << ea->start << "/" << eb->start << " length "
                   << ea->length << "/" << eb->length << " tags " << ea->startTagLength << "+" << ea->endTagLength
                   << "/" << eb->startTagLength << "+" << eb->endTagLength << " flags " << std::hex << ea->flags
                   << "/" << eb->flags, out.str());
        if ((ea->firstChild == 0) != (eb->firstChild == 0))
            return (out << "children differ at entry " << a, out.str());
        if (ea->firstChild != 0) {
            const XmlElementEntry* ca = doc.GetEntry(ea->firstChild);
            const XmlElementEntry* cb = fresh.GetEntry(eb->firstChild);
            if (!ca || !cb || ca->parent != a || cb->parent != b)
                return (out << "bad parent link under entry " << a, out.str());
            // The first child's back link names the last child.
            const XmlElementEntry* la = doc.GetEntry(ca->prevSibling);
            if (!la || la->nextSibling != 0) return (out << "bad last link under " << a, out.str());
            a = ea->firstChild;
            b = eb->firstChild;
            continue;
        }
        // Climb to the next sibling of this element or of an ancestor.
        while (a != 0 && doc.GetEntry(a)->nextSibling == 0) {
            if (fresh.GetEntry(b)->nextSibling != 0)
                return (out << "fresh parse has more siblings after entry " << a, out.str());
            a = doc.GetEntry(a)->parent;
            b = fresh.GetEntry(b)->parent;
        }
        if (a == 0) return {};
        const int na = doc.GetEntry(a)->nextSibling;
        const int nb = fresh.GetEntry(b)->nextSibling;
        if (nb == 0) return (out << "edited index has more siblings after entry " << a, out.str());
        if (doc.GetEntry(na)->prevSibling != a) return (out << "bad back link at " << na, out.str());
        a = na;
        b = nb;
    }
}
