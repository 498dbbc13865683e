#pragma once
// Compares a document's element index with the index a fresh parse of its
// text builds: after any edit the two must describe the same tree.
#include <gtest/gtest.h>

#include <string>

#include "common/XmlDocument.h"

inline ::testing::AssertionResult IndexMatchesReparse(const CXmlDocument& doc) {
    CXmlDocument fresh;
    fresh.SetText(doc.GetDocumentText());
    const int mask = ~CXmlDocument::FLAG_DELETED;
    int a = 0;
    int b = 0;
    for (;;) {
        const XmlElementEntry* ea = doc.GetEntry(a);
        const XmlElementEntry* eb = fresh.GetEntry(b);
        if (!ea || !eb) return ::testing::AssertionFailure() << "missing entry " << a << "/" << b;
        if (ea->flags & CXmlDocument::FLAG_DELETED)
            return ::testing::AssertionFailure() << "deleted entry " << a << " is still linked";
        if (ea->start != eb->start || ea->length != eb->length || ea->startTagLength != eb->startTagLength ||
            ea->endTagLength != eb->endTagLength || (ea->flags & mask) != (eb->flags & mask))
            return ::testing::AssertionFailure()
                   << "entry " << a << " (fresh " << b << "): start " << ea->start << "/" << eb->start << " length "
                   << ea->length << "/" << eb->length << " tags " << ea->startTagLength << "+" << ea->endTagLength
                   << "/" << eb->startTagLength << "+" << eb->endTagLength << " flags " << std::hex << ea->flags
                   << "/" << eb->flags;
        if ((ea->firstChild == 0) != (eb->firstChild == 0))
            return ::testing::AssertionFailure() << "children differ at entry " << a;
        if (ea->firstChild != 0) {
            const XmlElementEntry* ca = doc.GetEntry(ea->firstChild);
            const XmlElementEntry* cb = fresh.GetEntry(eb->firstChild);
            if (!ca || !cb || ca->parent != a || cb->parent != b)
                return ::testing::AssertionFailure() << "bad parent link under entry " << a;
            // The first child's back link names the last child.
            const XmlElementEntry* la = doc.GetEntry(ca->prevSibling);
            if (!la || la->nextSibling != 0) return ::testing::AssertionFailure() << "bad last link under " << a;
            a = ea->firstChild;
            b = eb->firstChild;
            continue;
        }
        // Climb to the next sibling of this element or of an ancestor.
        while (a != 0 && doc.GetEntry(a)->nextSibling == 0) {
            if (fresh.GetEntry(b)->nextSibling != 0)
                return ::testing::AssertionFailure() << "fresh parse has more siblings after entry " << a;
            a = doc.GetEntry(a)->parent;
            b = fresh.GetEntry(b)->parent;
        }
        if (a == 0) return ::testing::AssertionSuccess();
        const int na = doc.GetEntry(a)->nextSibling;
        const int nb = fresh.GetEntry(b)->nextSibling;
        if (nb == 0) return ::testing::AssertionFailure() << "edited index has more siblings after entry " << a;
        if (doc.GetEntry(na)->prevSibling != a) return ::testing::AssertionFailure() << "bad back link at " << na;
        a = na;
        b = nb;
    }
}
