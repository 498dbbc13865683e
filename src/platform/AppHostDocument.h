#pragma once
// Inside the IIS configuration store: the file held as one XML tree. New
// items wait in a detached holder until they are added and deleted items go
// to another, so that no element handed out is ever freed while the manager
// lives; neither holder is written.
#include <pugixml.hpp>

#include <string>

#include "platform/HResult.h"

namespace platform {

struct AppHostDocument {
    enum class Place { Attached, New, Deleted };

    explicit AppHostDocument(std::string file) : path(std::move(file)) {}

    // Reads and parses the file once; later calls answer the first result.
    HRESULT Load();
    HRESULT Commit();

    Place Locate(pugi::xml_node node) const;
    // Fails with a description naming the file; answers `hr`.
    HRESULT Fail(HRESULT hr, const std::string& error);
    HRESULT Succeed() {
        lastError.clear();
        return S_OK;
    }

    // Put a detached node in place, indented like its neighbours.
    void InsertAfter(pugi::xml_node node, pugi::xml_node after);
    void InsertBefore(pugi::xml_node node, pugi::xml_node before);
    void Append(pugi::xml_node parent, pugi::xml_node node);
    // Detaches a node together with the blank text that indents it.
    void Remove(pugi::xml_node node);

    std::string path;
    pugi::xml_document xml;
    pugi::xml_node root;       // <configuration>
    pugi::xml_node newItems;   // created, not yet added
    pugi::xml_node removed;    // deleted items
    HRESULT loadResult = S_OK;
    bool loaded = false;
    bool dirty = false;
    bool byteOrderMark = false;
    bool finalLineEnd = false;
    std::string lineEnd = "\r\n";
    std::string readBytes;  // the file as read or last written, to notice another writer
    std::string lastError;

private:
    std::string Serialize() const;
};

}  // namespace platform
