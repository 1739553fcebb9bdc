// The page bridge to the back end (placeholder until the page shell lands).
