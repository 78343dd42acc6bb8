// CFormOverlay: a refused form shown again. A command that refuses what was
// typed into a form renders the form's own page once more with this
// overlay: the attribute tags and conditions of that one rendering read the
// values the browser sent instead of the stored ones, the refused fields
// are marked and the reason stands above the form. Nothing here is stored.
//
//   CFormOverlay::SetValue   a field's value as it was typed
//   CFormOverlay::GetValue   that value, when the form carried the field
//   CFormOverlay::Refuse     marks a field as the one refused
//   CFormOverlay::IsRefused  is a field marked
//   CFormOverlay::SetError   the reason, as HTML: the form was refused
//   CFormOverlay::HasError   was it
//   CFormOverlay::ErrorText  that reason
//
// Who consults it: ShowAttr and ShowAttrSepToCRLF, the If keyword attrstmt
// and ObjBox with useobjvalue (the page's own object only), the tag
// FormError (the reason above the form) and the tag MarkRefused (a marked
// field's class and aria-invalid). A name the overlay does not hold reads
// the configuration as always. A field that is no attribute (a quota
// choice, the web port) is found only here, so "attrstmt=\"Name DEF\""
// holds exactly while a refused form is shown again. A typed value is a
// value like any other, "--delete--" included: the page writes it back as
// it came. Values are written HTML-escaped by the tags; the reason is HTML
// that the command escaped where it holds request text.
//
// Field names compare without regard to case, as form variables do.
//
// Threads: one overlay belongs to the one rendering of one response on the
// worker that serves it (it is handed down as a parameter, never kept).
// Not copyable.
#pragma once

#include "core/hash_table.h"
#include "core/vorn_string.h"

class CFormOverlay {
public:
    CFormOverlay() = default;
    CFormOverlay(const CFormOverlay&) = delete;
    CFormOverlay& operator=(const CFormOverlay&) = delete;

    // Replaces a value set before under the same name.
    void SetValue(const CVornString& name, const CVornString& value);
    // True, value := the typed text, when the form carried name.
    bool GetValue(const CVornString& name, CVornString& value) const;

    void Refuse(const CVornString& name);
    bool IsRefused(const CVornString& name) const;

    void SetError(const CVornString& html);
    bool HasError() const { return m_HasError; }
    const CVornString& ErrorText() const { return m_Error; }

private:
    CVornStringMap m_Values{0, 1};
    CVornStringMap m_Refused{0, 1};
    CVornString m_Error{CVornString::kUnlocked};
    bool m_HasError = false;
};
