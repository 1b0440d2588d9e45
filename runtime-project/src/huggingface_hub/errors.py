"""The errors of the hub library that the stand-in raises, under the same names."""


class HfHubHTTPError(OSError):
    """An error answer of the Hub."""


class RepositoryNotFoundError(HfHubHTTPError):
    pass


class RevisionNotFoundError(HfHubHTTPError):
    pass


class EntryNotFoundError(HfHubHTTPError):
    pass


class LocalEntryNotFoundError(EntryNotFoundError, FileNotFoundError, ValueError):
    """Nothing on the Hub could be reached and nothing suitable is in the cache."""
