// A refused form shown again; see templates/form_overlay.h.
#include "templates/form_overlay.h"

void CFormOverlay::SetValue(const CVornString& name, const CVornString& value) {
    m_Values.Set(name, value);
}

bool CFormOverlay::GetValue(const CVornString& name, CVornString& value) const {
    return m_Values.Get(name, value);
}

void CFormOverlay::Refuse(const CVornString& name) {
    // Only the key matters: an empty value is stored, and IsRefused asks for presence alone.
    m_Refused.Set(name, CVornString(CVornString::kUnlocked));
}

bool CFormOverlay::IsRefused(const CVornString& name) const {
    CVornString unused(CVornString::kUnlocked);
    return m_Refused.Get(name, unused);
}

void CFormOverlay::SetError(const CVornString& html) {
    m_Error.Assign(html);
    // The flag is set even for an empty html text, so HasError can be true with no reason to show.
    m_HasError = true;
}
