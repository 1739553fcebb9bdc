// Page shell (placeholder until the page shell lands).
