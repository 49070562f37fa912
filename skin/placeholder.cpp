// The skin surface lands here.
